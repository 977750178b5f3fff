#!/usr/bin/env bash
# Figures of /api/events with CLIENTS streams open (not a test), on the generated history
# registry of history_bench.sh: the server's resident memory before and after the clients
# connected, and, for a few commits loaded on SIGHUP, the time from the load's publication to
# the first and to the last client's event.
#
# Usage: bench/history/events_bench.sh [MORVANE_BINARY] [OBJECTS] [COMMITS] [CLIENTS]
# Needs node, curl, git, python3 and the generator in ../shared/tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
binary=${1:-$repo/build/morvane}
objects=${2:-100000}
commits=${3:-10000}
clients=${4:-1000}
# A descriptor for each stream, and some to spare.
ulimit -n "$(ulimit -Hn)"

bench_history_registry "$objects" "$commits"
reg=$work/registry
git clone -q --shared "$src" "$reg"

events_commit() { curl -sf "$base/api/status" | python3 -c "import json,sys; print(json.load(sys.stdin)['events']['commit'])"; }
start_morvane "$binary"
wait_for "$base/api/registry/.meta"
head=$(git -C "$reg" rev-parse HEAD)
for _ in $(seq 1200); do
  [[ $(events_commit 2>/dev/null) == "$head" ]] && break
  sleep 0.1
done
[[ $(events_commit) == "$head" ]] || { echo "the events did not reach $head" >&2; exit 1; }

echo "== /api/events ($(nproc) cores, $objects objects, $clients streams)"
node "$here/events_clients.mjs" "$base" "$pid" "$reg" "$clients" 3
