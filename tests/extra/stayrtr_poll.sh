#!/usr/bin/env bash
# Usage: stayrtr_poll.sh MORVANE_BINARY FIXTURE_DIR
# StayRTR polls the ROA document every second: the first poll gets the document, the next ones
# 304 (counted in the server's debug log), and its RTR cache holds the document's entries
# (read back with rtrdump). After a new commit the server restarts on the same port, and
# StayRTR's next poll gets the new document. Everything runs in a network namespace of its
# own with only loopback up, so nothing can reach out.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"

if [[ "${1:-}" != --inside ]]; then
  for tool in stayrtr rtrdump unshare ip; do
    command -v "$tool" >/dev/null || { echo "$tool not found (Debian packages stayrtr, util-linux, iproute2)" >&2; exit 1; }
  done
  if unshare -n true 2>/dev/null; then isolate=(unshare -n); else isolate=(unshare -rn); fi
  exec "${isolate[@]}" bash "$0" --inside "$@"
fi
shift
binary=$1
fixture=$2
ip link set lo up

work=$(mktemp -d)
server= rtr=
cleanup() {
  stop_child "$rtr"
  stop_child "$server"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- server log" >&2; cat "$work"/server*.err >&2 || true
  echo "--- stayrtr log" >&2; cat "$work/stayrtr.err" >&2 || true
  exit 1
}
git_() { git_test -C "$work/registry" "$@"; }

fixture_repo "$fixture/data" "$work/registry"

# Starts the server on port $1 (0: any) with its log in $2; sets server and port.
start_server() {
  "$binary" --RegDir "$work/registry" --BindAddress "127.0.0.1:$1" --StaticRoot= --LogLevel debug \
    2>"$2" >/dev/null &
  server=$!
  port=$(listening_port "$2" "$server") || fail "morvane did not listen"
}

# Waits up to 30 s until the server log $1 holds at least $2 lines matching $3.
wait_count() {
  for _ in $(seq 300); do
    [[ $(grep -c -- "$3" "$1" || true) -ge $2 ]] && return 0
    sleep 0.1
  done
  fail "fewer than $2 lines matching '$3' in $1"
}

# The VRPs that StayRTR's RTR cache serves, as "prefix maxlen asn" lines, sorted.
dump_vrps() {
  local out=$work/dump.json
  for _ in $(seq 100); do
    if timeout 10 rtrdump -connect 127.0.0.1:8282 -file "$out" 2>/dev/null && [[ -s $out ]]; then
      python3 -c '
import json, sys
for r in sorted(json.load(open(sys.argv[1]))["roas"], key=lambda r: (r["prefix"], r["maxLength"], str(r["asn"]))):
    asn = str(r["asn"])
    print(r["prefix"], r["maxLength"], asn if asn.startswith("AS") else "AS" + asn)
' "$out"
      return 0
    fi
    sleep 0.2
  done
  fail "rtrdump could not read StayRTR's cache"
}

start_server 0 "$work/server1.err"
url=http://127.0.0.1:$port/api/roa/json
stayrtr -cache "$url" -checktime=false -refresh 1 -bind 127.0.0.1:8282 \
  -metrics.addr 127.0.0.1:9847 -loglevel debug 2>"$work/stayrtr.err" >/dev/null &
rtr=$!

# One full answer, then 304s: StayRTR sends the ETag and the date it was given.
wait_count "$work/server1.err" 3 'msg="HTTP Request".*URL=/api/roa/json'
wait_count "$work/server1.err" 2 'msg="HTTP Not Modified".*URL=/api/roa/json'
requests=$(grep -c 'msg="HTTP Request".*URL=/api/roa/json' "$work/server1.err")
not_modified=$(grep -c 'msg="HTTP Not Modified".*URL=/api/roa/json' "$work/server1.err")
echo "first server: $requests polls, $not_modified answered 304"
[[ $not_modified -eq $((requests - 1)) ]] || fail "only the first poll should get the document"
curl -fsS --max-time 10 "$url" -o "$work/doc1.json"
dump_vrps >"$work/vrps1"
[[ -s $work/vrps1 ]] || fail "StayRTR holds no VRPs"
grep -q '^172.20.0.0/24 ' "$work/vrps1" || fail "StayRTR lacks an entry of the document"

# A new commit; the server restarts on the same port with it.
printf 'route:              172.20.8.0/24\norigin:             AS4242420008\nmax-length:         26\n' \
  >"$work/registry/data/route/172.20.8.0_24"
git_ add -A
git_ commit -q -m "one more route"
stop_child "$server"
server=
start_server "$port" "$work/server2.err"
wait_count "$work/server2.err" 2 'msg="HTTP Request".*URL=/api/roa/json'
for _ in $(seq 100); do
  dump_vrps >"$work/vrps2"
  grep -q '^172.20.8.0/24 26 AS4242420008$' "$work/vrps2" && break
  sleep 0.2
done
grep -q '^172.20.8.0/24 26 AS4242420008$' "$work/vrps2" || fail "StayRTR did not take the new commit's entry"
# The first poll of the new server was a full answer: StayRTR's validators were the old ones.
# (A request's "HTTP Request" entry comes before its "HTTP Not Modified", and StayRTR polls
# one at a time.)
second=$(grep -E 'msg="HTTP (Request|Not Modified)".*URL=/api/roa/json' "$work/server2.err" | sed -n 2p)
[[ $second == *'msg="HTTP Request"'* ]] || fail "the first poll after the new commit got 304"
wait_count "$work/server2.err" 1 'msg="HTTP Not Modified".*URL=/api/roa/json'
echo "StayRTR: 304 while unchanged, the new entry after the commit"
