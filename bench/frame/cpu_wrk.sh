#!/usr/bin/env bash
# CPU time per answer beside nginx serving the same bytes as files (not a test): user plus
# system time of the whole morvane process (every thread), and of the nginx master and all its
# workers, read from /proc/PID/stat before and after a wrk run and divided by the requests wrk
# completed; requests/s beside it. wrk 4 with bench/lib's WRK_ARGS (-t2 -c32 -d5s) after a 1 s
# warm-up, pinned to two cores, both servers on the others (nginx: one worker per core,
# sendfile, tcp_nopush, gzip_static for the compressed answers, no access log); the median of
# three runs, the two servers alternating; the load average of the machine beside each row.
#   bench/frame/cpu_wrk.sh [MORVANE_BINARY] [OBJECTS]   (defaults: build/morvane, 10000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
default_objects=10000
bench_wrk_args "$@"
start_pinned_morvane
wait_for "$base/api/registry/.meta"

# name, path, and whether the answer is asked for compressed (the file is then name.gz,
# which nginx's gzip_static sends for name).
rows=(
  "roa-json /api/roa/json plain"
  "roa-json /api/roa/json gzip"
  "bird2-v4 /api/roa/bird/2/4 plain"
  "zone-bind /api/dns/root-zone?format=bind plain"
  "type-counts /api/registry/ plain"
  "one-object /api/registry/aut-num/AS4242420001 plain"
  "wildcard /api/registry/*/*4242420001 plain"
  "value-search /api/registry/*/*/*/*4242420001 plain"
)
mkdir -p "$work/www"
gz=(-H 'Accept-Encoding: gzip')
for row in "${rows[@]}"; do
  read -r name path coding <<<"$row"
  if [[ $coding == gzip ]]; then
    curl -sf "${gz[@]}" -D "$work/head" -o "$work/www/$name.gz" "$base$path"
    grep -qi '^content-encoding: gzip' "$work/head" || { echo "$path: not compressed" >&2; exit 1; }
  else
    curl -sf -o "$work/www/$name" "$base$path"
  fi
done
start_nginx_files
curl -sf "${gz[@]}" -D "$work/head" -o "$work/check" "http://127.0.0.1:$nport/roa-json"
cmp -s "$work/check" "$work/www/roa-json.gz" || { echo "nginx sends other gzip bytes" >&2; exit 1; }

tck=$(getconf CLK_TCK)
# utime + stime of the processes given, in clock ticks.
ticks() { for p in "$@"; do awk '{print $14 + $15}' "/proc/$p/stat"; done | awk '{s += $1} END {print s}'; }
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }

# URL PIDS [wrk options...] -> "µs/request requests/s"
measure() {
  local url=$1 pids=$2
  shift 2
  # shellcheck disable=SC2086 # the arguments are words
  taskset -c "$client_cpus" wrk $wrk_args -d1s "$@" "$url" >/dev/null
  local before out after
  before=$(ticks $pids)
  # shellcheck disable=SC2086
  out=$(taskset -c "$client_cpus" wrk $wrk_args "$@" "$url")
  after=$(ticks $pids)
  awk -v b="$before" -v a="$after" -v t="$tck" '
    / requests in / {n = $1}
    /^Requests\/sec:/ {r = $2}
    END {printf "%.2f %.0f\n", (a - b) * 1e6 / t / n, r}' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
load() { cut -d' ' -f1 /proc/loadavg; }

printf '%-13s %-5s %9s %10s %10s %6s %10s %10s %6s  %s\n' answer code bytes 'morvane µs' 'nginx µs' \
  ratio 'morvane/s' 'nginx/s' ratio 'load'
for row in "${rows[@]}"; do
  read -r name path coding <<<"$row"
  opts=()
  file=$name
  if [[ $coding == gzip ]]; then opts=("${gz[@]}"); file=$name.gz; fi
  mc=() mr=() nc=() nr=()
  l0=$(load)
  for _ in 1 2 3; do
    read -r c r < <(measure "$base$path" "$pid" "${opts[@]}")
    mc+=("$c") mr+=("$r")
    read -r c r < <(measure "http://127.0.0.1:$nport/$name" "$(nginx_pids)" "${opts[@]}")
    nc+=("$c") nr+=("$r")
  done
  m=$(median "${mc[@]}") n=$(median "${nc[@]}") a=$(median "${mr[@]}") b=$(median "${nr[@]}")
  printf '%-13s %-5s %9d %10.1f %10.1f %6.2f %10.0f %10.0f %6.2f  %s-%s\n' "$name" "$coding" \
    "$(stat -c %s "$work/www/$file")" "$m" "$n" "$(echo "$m / $n" | bc -l)" "$a" "$b" \
    "$(echo "$a / $b" | bc -l)" "$l0" "$(load)"
done
