#!/usr/bin/env bash
# Checks that BIRD 2 and BIRD 1 accept the ROA tables that morvane serves, on the fixture
# registry tests/fixtures/roa, which holds entries that BIRD would reject if they were
# written into a table. Each table is included into a configuration the way a router operator
# includes it, and BIRD's own parser (bird -p) reads it, without network (unshare -n).
#
#   bird_check.sh MORVANE_BINARY SOURCE_DIR
#
# Exit status 0 when every table parses, 1 on a failure, 77 (skip) only when BIRD cannot be
# installed on this machine.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"

binary=$1 src=$2
bird1_dir=${MORVANE_BIRD1_DIR:-/opt/morvane/bird1}
skip=77

# --- the tools -------------------------------------------------------------------------------
have_bird2() { command -v bird >/dev/null && bird --version 2>&1 | grep -q 'BIRD version 2\.'; }
have_bird2 || install_missing bird2
if ! have_bird2; then
  echo "SKIP: BIRD 2 (Debian package bird2) cannot be installed here"
  exit $skip
fi
bird2=$(command -v bird)
if ! "$src/scripts/setup-bird1" "$bird1_dir" >/dev/null; then
  echo "SKIP: BIRD 1 (Debian package bird) cannot be unpacked here"
  exit $skip
fi
if ! unshare -n true 2>/dev/null; then
  echo "FAIL: unshare -n is not available, BIRD would run with network access"
  exit 1
fi

tmp=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the server on the fixture ------------------------------------------------------------------
reg=$tmp/registry
fixture_repo "$src/tests/fixtures/roa/data" "$reg"

"$binary" --RegDir "$reg" --BindAddress 127.0.0.1:0 --StaticRoot= 2>"$tmp/server.log" &
pid=$!
port=$(listening_port "$tmp/server.log" "$pid") || { echo "FAIL: morvane did not listen"; exit 1; }
base=http://127.0.0.1:$port/api/roa
for _ in $(seq 100); do
  if curl -fsS -m 2 -o /dev/null "$base/filter/4" 2>/dev/null; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then echo "FAIL: morvane ended"; cat "$tmp/server.log"; exit 1; fi
  sleep 0.1
done
for t in 1/4 1/6 2/4 2/6; do
  curl -fsS -m 10 -o "$tmp/table${t/\//_}" "$base/bird/$t"
done
# Every table must hold entries, so that an empty answer cannot pass.
for f in 1_4:roa 1_6:roa 2_4:route 2_6:route; do
  n=$(grep -c "^${f#*:} " "$tmp/table${f%:*}" || true)
  if [[ $n -lt 2 ]]; then echo "FAIL: table ${f%:*} holds $n entries"; exit 1; fi
done

# --- the configurations -------------------------------------------------------------------------
bird2_conf() {  # TABLE4 TABLE6
  cat <<CONF
router id 192.0.2.1;
roa4 table kyvo_roa4;
roa6 table kyvo_roa6;
protocol static kyvo_static4 {
  roa4 { table kyvo_roa4; };
include "$1";
}
protocol static kyvo_static6 {
  roa6 { table kyvo_roa6; };
include "$2";
}
CONF
}
bird1_conf() {  # TABLE
  cat <<CONF
router id 192.0.2.1;
protocol device {}
roa table kyvo_roa {
include "$1";
}
CONF
}

failed=0
check() {  # EXPECT(accept|reject) LABEL BIRD CONF [MESSAGE for reject]
  local expect=$1 label=$2 bird=$3 conf=$4 message=${5:-} out rc=0
  out=$(unshare -n "$bird" -p -c "$conf" 2>&1) || rc=$?
  if [[ $expect == accept && $rc -eq 0 ]]; then
    echo "ok: $label accepted by $("$bird" --version 2>&1)${out:+: $out}"
  elif [[ $expect == reject && $rc -ne 0 && $out == *"$message"* ]]; then
    echo "ok: $label rejected as it should be: $out"
  else
    echo "FAIL: $label (expected $expect, status $rc): $out"
    failed=1
  fi
}

bird2_conf "$tmp/table2_4" "$tmp/table2_6" >"$tmp/bird2.conf"
check accept "/api/roa/bird/2/4 and /2/6" "$bird2" "$tmp/bird2.conf"
bird1_conf "$tmp/table1_4" >"$tmp/bird1_4.conf"
check accept "/api/roa/bird/1/4" "$bird1_dir/usr/sbin/bird" "$tmp/bird1_4.conf"
bird1_conf "$tmp/table1_6" >"$tmp/bird1_6.conf"
check accept "/api/roa/bird/1/6" "$bird1_dir/usr/sbin/bird6" "$tmp/bird1_6.conf"

# Controls: the same configurations with one of the fixture's left-out entries added are
# rejected, so the parsers above really read the tables.
cp "$tmp/table2_4" "$tmp/bad2_4" && echo "route 172.20.2.5/24 max 29 as 4242420003;" >>"$tmp/bad2_4"
bird2_conf "$tmp/bad2_4" "$tmp/table2_6" >"$tmp/bad2.conf"
check reject "BIRD 2 table with a host-bits prefix" "$bird2" "$tmp/bad2.conf" "Invalid IPv4 prefix"
cp "$tmp/table1_6" "$tmp/bad1_6" && echo "roa fd00:3::1/48 max 64 as 4242420003;" >>"$tmp/bad1_6"
bird1_conf "$tmp/bad1_6" >"$tmp/bad1_6.conf"
check reject "BIRD 1 table with a host-bits prefix" "$bird1_dir/usr/sbin/bird6" "$tmp/bad1_6.conf" \
  "Invalid prefix"

if [[ $failed -ne 0 ]]; then
  echo "--- tables"; cat "$tmp"/table*
  exit 1
fi
