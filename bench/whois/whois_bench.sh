#!/usr/bin/env bash
# The whois service and the look-up engine on a generated registry: whois queries per second
# for a key and for a most specific address look-up (one query per connection, as the whois
# client asks, and on a kept-open connection), bgpq4's run time for the largest as-set, the
# memory the engine adds, and /api/whois requests per second beside one object look-up. Server
# and clients run in a network namespace of their own. Not a test.
#
# Usage: bench/whois/whois_bench.sh [BUILD_DIR] [OBJECTS]
#   BUILD_DIR  default build-bench, configured with -DMORVANE_BENCH=ON
#   OBJECTS    default 100000; the registry is generated once under $BENCHDATA
#              (default /work/benchdata)
# Environment: WRK_ARGS for the HTTP figures (bench/lib, default "-t2 -c32 -d5s").
# Needs wrk, hyperfine, bgpq4, curl, python3, unshare and the generator in ../shared/tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-bench}
objects=${2:-100000}
if [[ -z ${MORVANE_IN_NETNS:-} ]]; then
  exec unshare -n env MORVANE_IN_NETNS=1 bash "$0" "$build" "$objects"
fi
ip link set lo up
source "$repo/bench/lib/server.sh"
bench_registry "$objects"

start_morvane "$build/morvane" --WhoisAddress 127.0.0.1:0
wait_for "$base/api/registry/.meta"
for _ in $(seq 100); do grep -q 'whois service started' "$work/morvane.log" && break; sleep 0.1; done
wport=$(sed -n 's/.*msg="whois service started".* port=\([0-9]*\).*/\1/p' "$work/morvane.log" | head -n1)

echo "registry: $objects objects"
grep -h 'Look-up indexes built' "$work/morvane.log" | sed 's/^.*msg=/server: /'
echo "server resident: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
"$build/bench/lookup_engine_bench" "$reg/data" 2 2>/dev/null

# Queries: aut-num names as the whois client sends them (lower case), and addresses inside
# route prefixes.
mapfile -t keys < <(ls "$reg/data/aut-num" | head -500 | tr 'A-Z' 'a-z')
mapfile -t addrs < <(ls "$reg/data/route" | head -500 | sed -E 's/\.[0-9]+_[0-9]+$/.1/')
load=$build/bench/whois_load_bench
for mode in close keep; do
  echo "whois, key look-up:      $("$load" "$wport" 5 8 $mode "${keys[@]}")"
  echo "whois, address look-up:  $("$load" "$wport" 5 8 $mode "${addrs[@]}")"
done
mapfile -t origins < <(printf '!g%s\n' "${keys[@]}")
echo "whois, !g (IRRd style):  $("$load" "$wport" 5 8 irr "${origins[@]}")"

# The largest as-set by its recursive expansion.
largest=$(python3 - "$base" "$reg/data/as-set" <<'PY'
import json, os, sys, urllib.request
base, d = sys.argv[1], sys.argv[2]
best = max(os.listdir(d), key=lambda s: len(json.load(urllib.request.urlopen(
    f"{base}/api/lookup/members/{s}?recursive"))["members"]))
print(best)
PY
)
members=$(curl -fsS "$base/api/lookup/members/$largest?recursive" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["members"]))')
prefixes=$(bgpq4 -h "127.0.0.1:$wport" -p -F '%n/%l\n' "$largest" | wc -l)
echo "largest as-set: $largest, $members AS numbers, $prefixes IPv4 prefixes"
hyperfine -N -w 2 -r 20 "bgpq4 -h 127.0.0.1:$wport -p -b -l kyvo $largest" \
  "bgpq4 -h 127.0.0.1:$wport -p -6 -b -l kyvo $largest" 2>/dev/null | grep -E 'Benchmark|Time'

# /api/whois beside an object look-up of the registry API.
key=$(ls "$reg/data/aut-num" | sed -n 1p)
for path in "/api/registry/aut-num/$key" "/api/whois?q=$key" "/api/whois?q=${addrs[0]}" \
  "/api/lookup/address/${addrs[0]}"; do
  rps=$(bench_rps "$base$path" 2>&1) || true
  echo "HTTP $path: $rps requests/s"
done
