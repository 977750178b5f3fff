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

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
binary=${1:-$repo/build/morvane}
objects=${2:-100000}
data=${BENCHDATA:-/work/benchdata}

reg=$data/registry-$objects
if [[ ! -d $reg/.git ]]; then
  "$repo/../shared/tools/gen-registry" "$reg" --objects "$objects" --git --force >/dev/null
fi

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$binary" --RegDir "$reg" --BindAddress "127.0.0.1:$port" --StaticRoot= --AutoPull=false \
  2>"$work/morvane.log" >/dev/null &
pid=$!
base=http://127.0.0.1:$port/api/roa
for _ in $(seq 600); do
  curl -fs -o /dev/null "$base/filter/4" && break
  sleep 0.1
done
curl -fsS -o "$work/roa.json" "$base/json" || { cat "$work/morvane.log" >&2; exit 1; }
curl -fsS -o "$work/bird2-4.txt" "$base/bird/2/4"

echo "registry: $objects objects; /json $(wc -c <"$work/roa.json") bytes," \
  "/bird/2/4 $(wc -c <"$work/bird2-4.txt") bytes"
"$repo/bench/lib/compare.sh" "$base/json" "$work/roa.json" application/json "/api/roa/json"
"$repo/bench/lib/compare.sh" "$base/bird/2/4" "$work/bird2-4.txt" text/plain "/api/roa/bird/2/4"
