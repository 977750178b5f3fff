#!/usr/bin/env bash
# The server frame beside nginx: a small JSON answer (/api/registry/.meta) and a 100 KB static
# file, each compared with nginx serving the same bytes (bench/lib/compare.sh). Not a test.
#
# Usage: bench/frame/run.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default: built into build-frame-bench/ (Release) from this checkout
#   OBJECTS         default 1000; the registry is generated once under $BENCHDATA
#                   (default /work/benchdata)
# Needs cmake, ninja, wrk, nginx, curl, python3 and the generator in ../shared/tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
binary=${1:-}
objects=${2:-1000}

if [[ -z $binary ]]; then
  cmake -S "$repo" -B "$repo/build-frame-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF >/dev/null
  ninja -C "$repo/build-frame-bench" morvane >/dev/null
  binary=$repo/build-frame-bench/morvane
fi

bench_registry "$objects"

mkdir -p "$work/static"
python3 -c 'import sys, random; random.seed(7); sys.stdout.write("".join(random.choice("abcdefghij \n") for _ in range(102400)))' \
  >"$work/static/page.txt"

start_morvane "$binary" --StaticRoot "$work/static"
wait_for "$base/page.txt"
curl -fsS -o "$work/meta.json" "$base/api/registry/.meta"

echo "registry: $objects objects; .meta: $(wc -c <"$work/meta.json") bytes; static file: 102400 bytes"
"$repo/bench/lib/compare.sh" "$base/api/registry/.meta" "$work/meta.json" application/json "/api/registry/.meta"
"$repo/bench/lib/compare.sh" "$base/page.txt" "$work/static/page.txt" "text/plain; charset=utf-8" "static 100 KB"
