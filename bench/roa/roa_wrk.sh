#!/usr/bin/env bash
# Requests per second of /api/roa/json and /api/roa/bird/2/4 on a generated registry, beside
# nginx serving the same bytes (bench/lib/compare.sh), and the compilation's share of the load
# (roa_compile_bench). Not a test.
#
# Usage: bench/roa/roa_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default build/morvane
#   OBJECTS         default 100000; the registry is generated once under $BENCHDATA
#                   (default /work/benchdata)
# Needs wrk, nginx, curl, python3 and the generator in ../shared/tools.
set -euo pipefail

source "$(dirname "$0")/../lib/server.sh"
bench_wrk_args "$@"

start_morvane "$binary"
base=$base/api/roa
wait_for "$base/filter/4"
curl -fsS -o "$work/roa.json" "$base/json"
curl -fsS -o "$work/bird2-4.txt" "$base/bird/2/4"

echo "registry: $objects objects; /json $(wc -c <"$work/roa.json") bytes," \
  "/bird/2/4 $(wc -c <"$work/bird2-4.txt") bytes"
"$repo/bench/lib/compare.sh" "$base/json" "$work/roa.json" application/json "/api/roa/json"
"$repo/bench/lib/compare.sh" "$base/bird/2/4" "$work/bird2-4.txt" text/plain "/api/roa/bird/2/4"
