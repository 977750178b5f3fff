#!/usr/bin/env bash
# Time of one /api/roa/changes and one /api/dns/changes over 100 commits on the generated
# registry of history_bench.sh (OBJECTS objects, COMMITS commits; made there if missing), cold
# (both commits read from git and compiled) and cached (the answer kept), a few times each with
# other ranges in between for the cold ones (not a test).
#
# Usage: bench/history/derived_bench.sh [MORVANE_BINARY] [OBJECTS] [COMMITS]
# Needs curl, git, python3 and the generator in ../shared/tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
binary=${1:-$repo/build/morvane}
objects=${2:-100000}
commits=${3:-10000}

bench_history_registry "$objects" "$commits"
reg=$src
tip=$(git -C "$reg" rev-parse HEAD)
state() { curl -sf "$base/api/status" | python3 -c "import json,sys; h=json.load(sys.stdin)['history']; print(h['state'], h['commit'])"; }

start_morvane "$binary"
wait_for "$base/api/registry/.meta"
indexed=
for _ in $(seq 6000); do
  [[ $(state 2>/dev/null) == "ready $tip" ]] && indexed=1 && break
  sleep 0.1
done
[[ -n $indexed ]] || { echo "the history did not reach $tip" >&2; exit 1; }

timed() { curl -sf -o /dev/null -w '%{time_total} %{size_download}' "$base$1"; }
echo "== $objects objects, $(git -C "$reg" rev-list --count HEAD) commits, $(nproc) cores"
for kind in roa dns; do
  for i in 1 2 3; do
    from=$(git -C "$reg" rev-parse "HEAD~$((100 * i))")
    to=$(git -C "$reg" rev-parse "HEAD~$((100 * i - 100))")
    read -r cold bytes <<<"$(timed "/api/$kind/changes/$from/$to")"
    read -r cached _ <<<"$(timed "/api/$kind/changes/$from/$to")"
    printf '  /api/%s/changes over 100 commits (%d)  cold %8.3f s  cached %8.4f s  %7d bytes\n' \
      "$kind" "$i" "$cold" "$cached" "$bytes"
  done
done
