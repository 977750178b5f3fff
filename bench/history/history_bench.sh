#!/usr/bin/env bash
# Figures of the history index on a generated registry of OBJECTS objects with COMMITS commits
# of small changes (not a test):
#  - time to index from nothing (the status's index_seconds, and from start-up until ready);
#  - time to index one new commit after a reload (SIGHUP), a few times;
#  - the index's memory (memory_bytes) beside the server's resident memory;
#  - requests/s and p99 of /api/history for one object and of /api/changes over 100 commits
#    (wrk, loopback).
# The registry is generated once under $BENCHDATA (default /work/benchdata), about two minutes
# for the default size; the new commits are made in a clone of it in a private directory.
#
# Usage: bench/history/history_bench.sh [MORVANE_BINARY] [OBJECTS] [COMMITS]
# Environment: WRK_ARGS (default "-t2 -c32 -d5s").
# Needs wrk, curl, git, python3 and the generator in ../shared/tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
binary=${1:-$repo/build/morvane}
objects=${2:-100000}
commits=${3:-10000}
wrk_args=${WRK_ARGS:--t2 -c32 -d5s}

bench_history_registry "$objects" "$commits"
# A clone to commit to, so the generated registry stays as it is.
reg=$work/registry
git clone -q --shared "$src" "$reg"

history() { curl -sf "$base/api/status" | python3 -c "import json,sys; print(json.load(sys.stdin)['history']['$1'])"; }
resident() { curl -sf "$base/api/status" | python3 -c "import json,sys; print(json.load(sys.stdin)['server']['resident_memory_bytes'])"; }
wait_indexed() {
  for _ in $(seq 1200); do
    [[ $(history commit 2>/dev/null) == "$1" && $(history state) == ready ]] && return 0
    sleep 0.1
  done
  echo "the history did not reach $1" >&2
  cat "$work/morvane.log" >&2
  exit 1
}

start=$(date +%s.%N)
start_morvane "$binary"
wait_for "$base/api/registry/.meta"
loaded=$(date +%s.%N)
wait_indexed "$(git -C "$reg" rev-parse HEAD)"
ready=$(date +%s.%N)

echo "== index ($(nproc) cores, $objects objects, $(git -C "$reg" rev-list --count HEAD) commits)"
printf '  from nothing            %8.2f s (index_seconds)   first answer after %.2f s, ready after %.2f s\n' \
  "$(history index_seconds)" "$(echo "$loaded - $start" | bc)" "$(echo "$ready - $start" | bc)"
printf '  index memory            %8.1f MB   paths %s   server resident %.1f MB\n' \
  "$(echo "$(history memory_bytes) / 1048576" | bc -l)" "$(history paths)" \
  "$(echo "$(resident) / 1048576" | bc -l)"

for i in 1 2 3; do
  file=$(ls "$reg/data/person" | sed -n "${i}p")
  echo "remarks:            bench $i" >>"$reg/data/person/$file"
  git -C "$reg" -c user.name=bench -c user.email=bench@example.invalid commit -qam "bench $i"
  kill -HUP "$pid"
  wait_indexed "$(git -C "$reg" rev-parse HEAD)"
  printf '  new commit %d            %8.4f s (index_seconds)\n' "$i" "$(history index_seconds)"
done

object=route/$(ls "$reg/data/route" | sed -n 1p)
from=$(git -C "$reg" rev-parse HEAD~100)
echo "== requests (wrk $wrk_args)"
for path in "/api/history/$object" "/api/changes/$from"; do
  bytes=$(curl -sf "$base$path" | wc -c)
  # shellcheck disable=SC2086 # the arguments are words
  out=$(wrk $wrk_args --latency "$base$path")
  rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  printf '  %-60s %10s req/s  p99 %8s  %7d bytes\n' "${path/$from/HEAD~100}" "$rps" "$p99" "$bytes"
done
