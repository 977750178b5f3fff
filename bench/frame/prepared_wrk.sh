#!/usr/bin/env bash
# Prepared answers beside nginx serving the same bytes as files (not a test). wrk 4 on
# loopback with bench/lib's WRK_ARGS (-t2 -c32 -d5s) after a 1 s warm-up, pinned to two cores;
# morvane and nginx pinned to the remaining cores (nginx with one worker per core, sendfile, tcp_nopush, tcp_nodelay, no
# access log); a generated registry; the median of three runs, the two servers alternating.
#   bench/frame/prepared_wrk.sh [MORVANE_BINARY] [OBJECTS]   (defaults: build/morvane, 10000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
default_objects=10000
bench_wrk_args "$@"
start_pinned_morvane
wait_for "$base/api/registry/.meta"

declare -A paths=(
  [roa-json]=/api/roa/json
  [bird2-v4]=/api/roa/bird/2/4
  [zone-bind]='/api/dns/root-zone?format=bind'
  [type-counts]=/api/registry/
  [one-object]=/api/registry/aut-num/AS4242420001
)
mkdir -p "$work/www"
for name in "${!paths[@]}"; do curl -sf -o "$work/www/$name" "$base${paths[$name]}"; done
start_nginx_files

rate() {  # URL -> requests/s
  # shellcheck disable=SC2086 # the arguments are words
  taskset -c "$client_cpus" wrk $wrk_args -d1s "$1" >/dev/null
  # shellcheck disable=SC2086
  taskset -c "$client_cpus" wrk $wrk_args "$1" | awk '/Requests\/sec/ {print $2}'
}
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
printf '%-12s %12s %12s %6s\n' answer morvane nginx ratio
for name in roa-json bird2-v4 zone-bind type-counts one-object; do
  m=() n=()
  for _ in 1 2 3; do
    m+=("$(rate "$base${paths[$name]}")")
    n+=("$(rate "http://127.0.0.1:$nport/$name")")
  done
  mm=$(median "${m[@]}") nn=$(median "${n[@]}")
  printf '%-12s %12.0f %12.0f %6.2f   (%s bytes)\n' "$name" "$mm" "$nn" "$(echo "$mm / $nn" | bc -l)" \
    "$(stat -c %s "$work/www/$name")"
done
