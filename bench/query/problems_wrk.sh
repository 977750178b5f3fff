#!/usr/bin/env bash
# Requests/s and latency of /api/registry/problems on a generated registry (not a test): the
# whole list (made once per load) and the list narrowed to one maintainer (made per request),
# wrk -t2 -c32 -d5s, beside one object of the registry API.
#
# Usage: bench/query/problems_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default build/morvane
#   OBJECTS         default 100000; the registry is generated once under $BENCHDATA
#                   (default /work/benchdata)
# Needs wrk, curl, python3 and the generator in ../shared/tools.
set -euo pipefail

source "$(dirname "$0")/../lib/server.sh"
bench_wrk_args "$@"

start_morvane "$binary"
wait_for "$base/api/registry/.meta"

curl -sf -o "$work/problems.json" "$base/api/registry/problems"
# The maintainer of the first object with a problem.
first=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["problems"][0]["object"])' \
  "$work/problems.json")
mnt=$(curl -sf "$base/api/registry/$first/mnt-by?raw" |
  python3 -c 'import json,sys; print(next(iter(json.load(sys.stdin).values()))["mnt-by"][0])')
curl -sf -o "$work/narrowed.json" "$base/api/registry/problems?mnt-by=$mnt"
count() { python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["problems"]))' "$1"; }
echo "registry: $objects objects; problems: $(count "$work/problems.json") ($(wc -c <"$work/problems.json") bytes)," \
  "of $mnt: $(count "$work/narrowed.json")"

for q in "/api/registry/aut-num/AS4242420001" "/api/registry/problems" "/api/registry/problems?mnt-by=$mnt"; do
  wrk -t2 -c32 -d5s --latency "$base$q" >"$work/wrk.txt"
  printf '  %-48s %10s req/s  p50 %8s  p99 %8s\n' "$q" \
    "$(awk '/Requests\/sec/ { print $2 }' "$work/wrk.txt")" \
    "$(awk '$1 == "50%" { print $2 }' "$work/wrk.txt")" \
    "$(awk '$1 == "99%" { print $2 }' "$work/wrk.txt")"
done
