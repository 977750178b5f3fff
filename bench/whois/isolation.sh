#!/usr/bin/env bash
# A fresh whois client beside heavy ones: the time of a one-object look-up (one connection, as
# the whois client asks) idle, beside eight clients expanding a set of a million AS numbers
# over and over ("!iAS-HEAVY,1", 13 MB each), and beside eight clients that pipeline such
# expansions and never read; with the server's resident size in each case. Server and clients
# run in a network namespace of their own. Not a test.
#
# Usage: bench/whois/isolation.sh [BINARY] [SETS] [PER_SET]
#   BINARY   default build/morvane
#   SETS     as-sets in AS-HEAVY, default 200
#   PER_SET  AS numbers in each, default 5000
# Needs python3 and unshare.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
binary=${1:-$repo/build/morvane}
sets=${2:-200}
per_set=${3:-5000}
if [[ -z ${MORVANE_IN_NETNS:-} ]]; then
  exec unshare -n env MORVANE_IN_NETNS=1 bash "$0" "$binary" "$sets" "$per_set"
fi
ip link set lo up
source "$repo/bench/lib/server.sh"
client="python3 $here/isolation.py"

reg=$work/registry
mkdir -p "$reg"
cp -r "$repo/tests/fixtures/lookup/data" "$reg/"
$client registry "$reg" "$sets" "$per_set"
git -C "$reg" init -q && git -C "$reg" add -A &&
  git -C "$reg" -c user.name=b -c user.email=b@example.invalid commit -q -m r

start_morvane "$binary" --WhoisAddress 127.0.0.1:0
wait_for "$base/api/registry/.meta"
for _ in $(seq 100); do grep -q 'whois service started' "$work/morvane.log" && break; sleep 0.1; done
wport=$(sed -n 's/.*msg="whois service started".* port=\([0-9]*\).*/\1/p' "$work/morvane.log" | head -n1)
rss() { awk '/VmRSS/ {printf "%d MiB", $2 / 1024}' "/proc/$pid/status"; }

echo "AS-HEAVY: $((sets * per_set)) AS numbers; whois threads: up to 4; $(nproc) cores"
echo "idle:                  fresh client $($client fresh "$wport" 20); resident $(rss)"

for mode in heavy silent; do
  clients=()
  for _ in $(seq 8); do
    $client "$mode" "$wport" 600 &
    clients+=($!)
  done
  sleep 2
  line="fresh client $($client fresh "$wport" 10); resident $(rss)"
  printf '%-23s%s\n' "beside 8 $mode:" "$line"
  kill "${clients[@]}" 2>/dev/null || true
  wait "${clients[@]}" 2>/dev/null || true
  sleep 2
done
echo "after:                 resident $(rss)"
