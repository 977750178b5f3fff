#!/usr/bin/env bash
# Requests per second of /api/dns/root-zone (JSON and ?format=bind) on a generated registry,
# beside nginx serving the same bytes (bench/lib/compare.sh). Not a test.
#
# Usage: bench/dns/root_zone_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default build/morvane
#   OBJECTS         default 100000; the registry is generated once under $BENCHDATA
#                   (default /work/benchdata)
# Needs wrk, nginx, curl, python3 and the generator in ../shared/tools.
set -euo pipefail

source "$(dirname "$0")/../lib/server.sh"
bench_wrk_args "$@"

start_morvane "$binary"
base=$base/api/dns/root-zone
wait_for "$base"
curl -fsS -o "$work/root-zone.json" "$base"
curl -fsS -o "$work/root-zone.bind" "$base?format=bind"

echo "registry: $objects objects; zone: $(wc -c <"$work/root-zone.json") bytes JSON," \
  "$(wc -c <"$work/root-zone.bind") bytes BIND"
"$repo/bench/lib/compare.sh" "$base" "$work/root-zone.json" application/json "root-zone (JSON)"
"$repo/bench/lib/compare.sh" "$base?format=bind" "$work/root-zone.bind" text/plain "root-zone?format=bind"
