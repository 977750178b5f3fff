#!/usr/bin/env bash
# The whois service as its users' clients see it: the Debian whois client and bgpq4 against
# morvane on the fixture registry tests/fixtures/lookup. Server and clients run in a network
# namespace of their own (unshare -n) with only loopback, so nothing can connect out.
#
#   clients_check.sh MORVANE_BINARY SOURCE_DIR
#
# Exit status 0 when every check passes, 1 on a failure, 77 (skip) only when a client cannot
# be installed on this machine.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"

binary=$1 src=$2
skip=77

if [[ -z ${MORVANE_IN_NETNS:-} ]]; then
  for tool in whois bgpq4; do
    command -v $tool >/dev/null || install_missing $tool
    command -v $tool >/dev/null || { echo "SKIP: $tool cannot be installed here"; exit $skip; }
  done
  unshare -n true 2>/dev/null || { echo "FAIL: unshare -n is not available"; exit 1; }
  exec unshare -n env MORVANE_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

tmp=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

reg=$tmp/registry
fixture_repo "$src/tests/fixtures/lookup/data" "$reg"
# A second version of one object, for the version queries.
echo "remarks:            second version" >>"$reg/data/aut-num/AS4242420003"
git -C "$reg" -c user.name=Vera -c user.email=v@example.invalid commit -q -am "AS4242420003 again"

"$binary" --RegDir "$reg" --BindAddress 127.0.0.1:0 --StaticRoot= --WhoisAddress 127.0.0.1:0 \
  --LogLevel debug \
  2>"$tmp/server.log" &
pid=$!
for _ in $(seq 100); do
  grep -q 'msg="whois service started"' "$tmp/server.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'msg="whois service started"' "$tmp/server.log" 2>/dev/null || {
  echo "FAIL: whois service did not start"; cat "$tmp/server.log"; exit 1; }
# The port that the system chose, from the service's start-up entry.
port=$(sed -n 's/.*msg="whois service started".* port=\([0-9]*\).*/\1/p' "$tmp/server.log" | head -n1)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- the whois client ----------------------------------------------------------------------
# It sends one line ending in CR LF and reads until the server closes.
check_whois() {
  local want=$1 unwanted=$2; shift 2
  local out
  if ! out=$(timeout 10 whois -h 127.0.0.1 -p "$port" "$@" 2>"$tmp/whois.err"); then
    fail "whois $* did not finish: $(cat "$tmp/whois.err")"; return
  fi
  grep -qF -- "$want" <<<"$out" || fail "whois $*: no '$want' in:"$'\n'"$out"
  # Flags after "--" go to the server without the client's warning, as the README writes them.
  if grep -q 'RIPE flags' "$tmp/whois.err"; then fail "whois $*: $(cat "$tmp/whois.err")"; fi
  if [[ -n $unwanted ]] && grep -qF -- "$unwanted" <<<"$out"; then
    fail "whois $*: '$unwanted' in:"$'\n'"$out"
  fi
}
check_whois "aut-num:            AS4242420003" "%ERROR" AS4242420003
check_whois "mntner:             ALPHA-MNT" "%ERROR" alpha-mnt
check_whois "cidr:               172.20.1.0/24" "172.20.0.0/16" 172.20.1.7
check_whois "route:              172.20.1.0/24" "" 172.20.1.7
check_whois "route6:             fd00:1::1/128" "" fd00:1::1
check_whois "aut-num:            AS4242420001" "inetnum:" -- -i mnt-by -T aut-num ALPHA-MNT
check_whois "inetnum:            172.20.1.128" "aut-num:" -- -i mnt-by -T inetnum ALPHA-MNT
check_whois "route:              172.20.1.0/24" "inetnum:" -- -T route 172.20.1.0/24
check_whois "cidr:               172.20.1.5/32" "" -- -M -T inetnum 172.20.1.0/24
check_whois "%ERROR:101: no entries found" "" AS4242429999
# Version queries, once the history is indexed (a moment after the start).
for _ in $(seq 50); do
  timeout 10 whois -h 127.0.0.1 -p "$port" -- --list-versions AS4242420003 2>/dev/null |
    grep -q 'rev#' && break
  sleep 0.1
done
check_whois "2     " "%ERROR" -- --list-versions AS4242420003
check_whois "Vera: AS4242420003 again" "%ERROR" -- --list-versions AS4242420003
check_whois "aut-num:            AS4242420003" "second version" -- --show-version 1 AS4242420003
check_whois "+remarks:            second version" "%ERROR" -- --diff-versions 1:2 AS4242420003
check_whois "%ERROR:117" "" -- --show-version 3 AS4242420003

# --- bgpq4 ---------------------------------------------------------------------------------
# The prefixes that the registry's route objects give the origins `$@`, from the files.
routes_of() {
  local dir=$1; shift
  for asn in "$@"; do
    { grep -l -i -E "^origin: +$asn\$" "$reg/data/$dir"/* 2>/dev/null || true; } |
      xargs -r grep -h -E "^$dir: " | awk '{print $2}'
  done | sort -u
}
check_bgpq4() {
  local name=$1 expect=$2; shift 2
  local out
  if ! out=$(timeout 20 bgpq4 -h "127.0.0.1:$port" "$@" 2>"$tmp/bgpq4.err"); then
    fail "bgpq4 $* failed: $(cat "$tmp/bgpq4.err")"; return
  fi
  [[ $out == "$expect" ]] || fail "bgpq4 $name:"$'\n'"got:"$'\n'"$out"$'\n'"want:"$'\n'"$expect"
}
bird_list() {
  local name=$1 items
  items=$(cat)
  if [[ -z $items ]]; then printf '%s = [ ];' "$name"; return; fi
  printf '%s = [\n' "$name"
  sed '$!s/$/,/; s/^/    /' <<<"$items"
  printf '];'
}

as1_v4=$(routes_of route AS4242420001)
check_bgpq4 "AS4242420001 plain" "$as1_v4" -p -F '%n/%l\n' AS4242420001
check_bgpq4 "AS4242420001 BIRD" "$(bird_list kyvo <<<"$as1_v4")" -p -b -l kyvo AS4242420001
# AS-ALPHA holds AS4242420002 and AS-BETA (AS4242420003 and AS-ALPHA again), and
# AS4242420001 by member-of and mbrs-by-ref.
alpha_v4=$(routes_of route AS4242420001 AS4242420002 AS4242420003 | sort -t/ -k1,1V -k2,2n)
alpha_v6=$(routes_of route6 AS4242420001 AS4242420002 AS4242420003 | sort -u)
check_bgpq4 "AS-ALPHA plain" "$alpha_v4" -p -F '%n/%l\n' AS-ALPHA
check_bgpq4 "AS-ALPHA BIRD" "$(bird_list kyvo <<<"$alpha_v4")" -p -b -l kyvo AS-ALPHA
check_bgpq4 "AS-ALPHA BIRD IPv6" "$(bird_list kyvo6 <<<"$alpha_v6")" -p -6 -b -l kyvo6 AS-ALPHA
# Without -p bgpq4 drops the private AS numbers that it expands itself, which every AS here
# is: an AS given alone yields no prefix at all.
if out=$(timeout 20 bgpq4 -h "127.0.0.1:$port" -b -l kyvo AS4242420001 2>"$tmp/bgpq4.err"); then
  grep -q '/' <<<"$out" && fail "bgpq4 without -p gave prefixes: $out"
  grep -q 'Invalid AS number' "$tmp/bgpq4.err" || fail "bgpq4 without -p: $(cat "$tmp/bgpq4.err")"
else
  fail "bgpq4 without -p failed: $(cat "$tmp/bgpq4.err")"
fi
# A set's prefixes come whole from the server's !a answer, so there -p changes nothing.
check_bgpq4 "AS-ALPHA BIRD without -p" "$(bird_list kyvo <<<"$alpha_v4")" -b -l kyvo AS-ALPHA

# bgpq4 probes a bare !a and, when the answer is the one it knows, asks for a set's prefixes
# with one !a query instead of expanding the set and asking per AS (the debug log shows each
# query line).
for q in '!a' '!a4AS-ALPHA' '!a6AS-ALPHA'; do
  grep -qxF "msg=\"whois query\" query=\"$q\"" <(sed 's/^.* level=debug //' "$tmp/server.log") ||
    fail "bgpq4 did not send $q"
done

kill -0 "$pid" || fail "the server ended"
if (( failures > 0 )); then
  echo "--- server log"; cat "$tmp/server.log"
  exit 1
fi
echo "whois and bgpq4: all checks passed"
