#!/usr/bin/env bash
# Latency isolation (not a test): the p99 of one-object look-ups from one wrk client, idle and
# while four other clients keep whole-registry queries (/api/registry/*/*/*/*) running.
#   bench/query/isolation.sh [MORVANE_BINARY] [OBJECTS]   (defaults: build/morvane, 100000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
bench_wrk_args "$@"
start_morvane "$binary"
wait_for "$base/api/registry/.meta"
one="$base/api/registry/aut-num/AS4242420001"

p99() { wrk -t1 -c4 -d5s --latency "$one" | awk '/ 99%/ {print $2} /Requests\/sec/ {print $2 " req/s"}' | paste -sd' '; }
wrk -t1 -c4 -d1s "$one" >/dev/null
echo "idle:                         p99 and rate $(p99)"
heavy=()
for _ in 1 2 3 4; do
  (end=$((SECONDS + 8)); while ((SECONDS < end)); do curl -s -o /dev/null "$base/api/registry/*/*/*/*"; done) &
  heavy+=($!)
done
sleep 1
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
echo "beside whole-registry queries: p99 and rate $(p99)"
peak=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
wait "${heavy[@]}"
echo "resident: $((rss_before / 1024)) MB during the queries, peak $((peak / 1024)) MB"
