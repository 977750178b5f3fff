#!/usr/bin/env bash
# Latency isolation (not a test): the p99 of one-object look-ups from one wrk client, idle and
# while four other clients keep whole-registry queries (/api/registry/*/*/*/*) running; their
# ratio, the whole-registry answers completed per second meanwhile, and the load average.
#   bench/query/isolation.sh [MORVANE_BINARY] [OBJECTS]   (defaults: build/morvane, 100000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
bench_wrk_args "$@"
start_morvane "$binary"
wait_for "$base/api/registry/.meta"
one="$base/api/registry/aut-num/AS4242420001"

# Prints the p99 in microseconds and the rate.
p99() {
  wrk -t1 -c4 -d5s --latency "$one" | awk '
    / 99%/ { v = $2; u = 1; if (v ~ /us$/) u = 1; else if (v ~ /ms$/) u = 1000; else u = 1000000
             sub(/[a-z]+$/, "", v); us = v * u }
    /Requests\/sec/ { rate = $2 }
    END { printf "%.0f %s\n", us, rate }'
}
wrk -t1 -c4 -d1s "$one" >/dev/null
read -r idle idle_rate < <(p99)
echo "idle:                          p99 ${idle} us, ${idle_rate} req/s"
heavy=()
seconds=8
for i in 1 2 3 4; do
  (n=0; end=$((SECONDS + seconds)); while ((SECONDS < end)); do
     curl -sf -o /dev/null "$base/api/registry/*/*/*/*" && n=$((n + 1)); done
   echo "$n" >"$work/heavy.$i") &
  heavy+=($!)
done
sleep 1
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
read -r busy busy_rate < <(p99)
echo "beside whole-registry queries: p99 ${busy} us, ${busy_rate} req/s"
peak=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
wait "${heavy[@]}"
answers=$(cat "$work"/heavy.* | awk '{ n += $1 } END { print n }')
awk -v b="$busy" -v i="$idle" -v a="$answers" -v s="$seconds" \
  'BEGIN { printf "ratio %.2f; whole-registry answers %.1f/s\n", b / i, a / s }'
echo "resident: $((rss_before / 1024)) MB during the queries, peak $((peak / 1024)) MB"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
