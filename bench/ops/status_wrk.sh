#!/usr/bin/env bash
# Requests/s of /api/status and /api/metrics beside one object look-up, on a generated registry
# (wrk, loopback; not a test). The two are made per request from the published data sets and
# the request counters, so they cost more than an answer rendered once per load.
#
# Usage: bench/ops/status_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default build/morvane
#   OBJECTS         default 100000; the registry is generated once under $BENCHDATA
#                   (default /work/benchdata)
# Environment: WRK_ARGS (default "-t2 -c32 -d5s").
# Needs wrk, curl, python3 and the generator in ../shared/tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
bench_wrk_args "$@"

start_morvane "$binary"
wait_for "$base/api/status"

echo "== requests/s ($(nproc) cores, $objects objects, wrk $wrk_args)"
for path in /api/registry/aut-num/AS4242420001 /api/status /api/metrics; do
  bytes=$(curl -sf "$base$path" | wc -c)
  rps=$(bench_rps "$base$path")
  printf '  %-38s %10s req/s  %7d bytes\n' "$path" "$rps" "$bytes"
done
