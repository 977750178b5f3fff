#!/usr/bin/env bash
# Real RTR clients against morvane's RTR cache, on the fixture registry tests/fixtures/roa
# (which holds entries that routers refuse), all inside a private network namespace:
# - rtrdump (StayRTR's client) at protocol versions 0, 1 and 2 must receive exactly the
#   distinct entries of /api/roa/json that the BIRD tables carry, the ones a router accepts;
# - BIRD 2's rpki protocol must fill its roa4 and roa6 tables with as many entries, and
#   OpenBGPD its ROA set with as many distinct prefixes;
# - after a new commit is loaded (SIGHUP: refresh now), BIRD must show the next serial and the
#   changed entries on the same connection.
#
#   rtr_clients.sh MORVANE_BINARY SOURCE_DIR
#
# Exit status 0 on success, 1 on a failure, 77 (skip) only when a client cannot be installed.
set -euo pipefail

binary=$1 src=$2
skip=77

source "$src/tests/support/clients.sh"
if [[ ${RTR_CLIENTS_NETNS:-} != 1 ]]; then
  need=()
  command -v rtrdump >/dev/null || need+=(stayrtr)
  command -v bgpd >/dev/null || need+=(openbgpd)
  { command -v bird >/dev/null && bird --version 2>&1 | grep -q 'BIRD version 2\.'; } || need+=(bird2)
  install_missing "${need[@]}"
  command -v rtrdump >/dev/null || { echo "SKIP: rtrdump (Debian package stayrtr) cannot be installed here"; exit $skip; }
  command -v bird >/dev/null || { echo "SKIP: BIRD 2 (Debian package bird2) cannot be installed here"; exit $skip; }
  enter_netns RTR_CLIENTS_NETNS "$0" "$@"
fi

# --- inside the namespace: loopback only, so fixed ports cannot collide ----------------------
in_netns

reg=$tmp/registry
fixture_repo "$src/tests/fixtures/roa/data" "$reg"
gitc() { git_test -C "$reg" "$@"; }

api=http://127.0.0.1:8042/api/roa
"$binary" --RegDir "$reg" --BindAddress 127.0.0.1:8042 --StaticRoot= --AutoPull=false \
  --RTRAddress 127.0.0.1:8282 --LogLevel debug 2>"$tmp/server.log" &
server_pid=$!
pids+=($server_pid)
wait_for 30 curl -fsS -m 2 -o /dev/null "$api/json" || fail "morvane does not answer"
curl -fsS -m 10 -o "$tmp/roa.json" "$api/json"
curl -fsS -m 10 -o "$tmp/bird4" "$api/bird/2/4"
curl -fsS -m 10 -o "$tmp/bird6" "$api/bird/2/6"

# The expected set: the JSON document's entries that the BIRD tables carry, distinct.
python3 - "$tmp" <<'PY' || fail "expected set"
import ipaddress, json, re, sys
tmp = sys.argv[1]
def key(prefix, maxlen, asn, strict=True):
    return (str(ipaddress.ip_network(prefix, strict)), int(maxlen), int(asn))
doc = {key(r["prefix"], r["maxLength"], r["asn"][2:], False) for r in json.load(open(f"{tmp}/roa.json"))["roas"]
       if re.fullmatch(r"AS\d+", r["asn"])}
table = set()
for f in ("bird4", "bird6"):
    for line in open(f"{tmp}/{f}"):
        m = re.fullmatch(r"route (\S+) max (\d+) as (\d+);\n", line)
        if m:
            table.add(key(*m.groups()))
assert table <= doc, table - doc
assert len(table) >= 4, table
json.dump(sorted(table), open(f"{tmp}/expected.json", "w"))
print(f"expected: {len(table)} entries", sum(":" not in p for p, _, _ in table), "IPv4")
PY

for v in 0 1 2; do
  timeout 20 rtrdump -connect 127.0.0.1:8282 -rtr.version "$v" -file "$tmp/dump$v.json" \
    >"$tmp/rtrdump$v.log" 2>&1 || fail "rtrdump version $v"
  python3 - "$tmp" "$v" <<'PY' || fail "rtrdump version $v got another set"
import ipaddress, json, sys
tmp, v = sys.argv[1], sys.argv[2]
expected = [tuple(e) for e in json.load(open(f"{tmp}/expected.json"))]
got = sorted((str(ipaddress.ip_network(r["prefix"])), r["maxLength"], r["asn"])
             for r in json.load(open(f"{tmp}/dump{v}.json"))["roas"])
if got != expected:
    print("got     ", got)
    print("expected", expected)
    sys.exit(1)
print(f"ok: rtrdump version {v}: {len(got)} entries, exactly the expected ones")
PY
done

# --- BIRD 2 -----------------------------------------------------------------------------------
read -r n4 n6 < <(python3 -c "
import json,sys; e=json.load(open('$tmp/expected.json')); v6=sum(':' in p for p,_,_ in e); print(len(e)-v6, v6)")
bird_conf() {  # PORT
  cat <<CONF
router id 192.0.2.1;
roa4 table r4;
roa6 table r6;
protocol rpki kyvo {
  roa4 { table r4; };
  roa6 { table r6; };
  remote 127.0.0.1 port $1;
  retry keep 1;
}
CONF
}
birdc_() { birdc -s "$tmp/bird.ctl" "$@"; }
counts_are() {  # N4 N6
  birdc_ show route table r4 count | grep -q "^$1 of $1 routes" &&
    birdc_ show route table r6 count | grep -q "^$2 of $2 routes"
}
start_bird() {  # PORT
  bird_conf "$1" >"$tmp/bird.conf"
  bird -f -c "$tmp/bird.conf" -s "$tmp/bird.ctl" -P "$tmp/bird.pid" 2>"$tmp/bird.log" &
  bird_pid=$!
  pids+=($bird_pid)
}
start_bird 8282
wait_for 20 counts_are "$n4" "$n6" ||
  fail "BIRD tables: $(birdc_ show route table r4 count | tail -1), $(birdc_ show route table r6 count | tail -1); expected $n4 and $n6"
echo "ok: BIRD 2 rpki filled roa4 with $n4 and roa6 with $n6 entries"
kill "$bird_pid"; wait "$bird_pid" 2>/dev/null || true

# --- OpenBGPD, when installed: it counts distinct prefixes per family -------------------------
if command -v bgpd >/dev/null && command -v bgpctl >/dev/null; then
  read -r p4 p6 < <(python3 -c "
import json; e=json.load(open('$tmp/expected.json')); p={(x[0]) for x in e}
print(sum(':' not in x for x in p), sum(':' in x for x in p))")
  cat >"$tmp/bgpd.conf" <<CONF
AS 64512
router-id 192.0.2.1
socket "$tmp/bgpd.sock"
rtr 127.0.0.1 {
        descr "kyvo"
        port 8282
}
CONF
  chmod 600 "$tmp/bgpd.conf"
  mkdir -p /run/openbgpd  # its chroot, made by the service manager elsewhere
  bgpd -d -f "$tmp/bgpd.conf" >"$tmp/bgpd.log" 2>&1 &
  bgpd_pid=$!
  pids+=($bgpd_pid)
  session=$(sed -n 's/.*msg="RTR serial updated".* session=\([0-9]*\).*/\1/p' "$tmp/server.log" | tail -n 1)
  sets_are() {
    bgpctl -s "$tmp/bgpd.sock" show sets | grep -Eq "^ROA +RPKI ROA +$p4 +$p6 " &&
      bgpctl -s "$tmp/bgpd.sock" show rtr | grep -q "Session ID: $session Serial #: 0"
  }
  wait_for 20 sets_are || fail "OpenBGPD: $(bgpctl -s "$tmp/bgpd.sock" show sets 2>&1); $(bgpctl -s "$tmp/bgpd.sock" show rtr 2>&1); expected $p4 and $p6 prefixes, session $session"
  echo "ok: OpenBGPD took session $session with $p4 IPv4 and $p6 IPv6 prefixes"
  kill "$bgpd_pid"; wait "$bgpd_pid" 2>/dev/null || true
else
  echo "note: OpenBGPD (Debian package openbgpd) is not installed, not tried"
fi

# --- a new commit on the running server ------------------------------------------------------
start_bird 8282
wait_for 20 counts_are "$n4" "$n6" || fail "BIRD tables before the change"
serial() { birdc_ show protocols all kyvo | sed -n 's/^ *Serial number: *//p'; }
before=$(serial)
connects_before=$(grep -c 'msg="RTR client connected"' "$tmp/server.log" || true)

# One entry withdrawn, one announced.
git -C "$reg" rm -q data/route/172.20.0.0_24
printf 'route:              172.20.13.0/24\norigin:             AS4242420020\n' >"$reg/data/route/172.20.13.0_24"
gitc add -A
gitc commit -q -m change
kill -HUP "$server_pid"
changed() {
  [[ $(serial) == $((before + 1)) ]] &&
    birdc_ show route table r4 | grep -q '^172.20.13.0/24-29 AS4242420020' &&
    ! birdc_ show route table r4 | grep -q '^172.20.0.0/24'
}
wait_for 10 changed || fail "BIRD did not take the change: serial $(serial) (before $before); $(birdc_ show route table r4)"
counts_are "$n4" "$n6" || fail "BIRD tables after the change"
connects=$(grep -c 'msg="RTR client connected"' "$tmp/server.log" || true)
[[ $connects -eq $connects_before ]] || fail "BIRD reconnected for the change"
grep -q 'msg="RTR serial updated".* serial='"$((before + 1))" "$tmp/server.log" || fail "no log of the new serial"
echo "ok: BIRD 2 took serial $((before + 1)) incrementally on its one connection"
