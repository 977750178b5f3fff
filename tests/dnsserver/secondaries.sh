#!/usr/bin/env bash
# Usage: secondaries.sh MORVANE_BINARY SOURCE_DIR
# BIND 9, Knot DNS and NSD as secondaries of the DNS listener, each configured with the
# README's snippet: all three transfer the root zone by AXFR and serve the listener's serial;
# after a new commit and SIGHUP each gets NOTIFY, takes an IXFR, and then holds what a fresh
# AXFR gives. named-checkzone loads the AXFR. Everything runs in a network namespace of its
# own with only loopback up, so the listener and the secondaries take port 53 on addresses of
# their own: 127.0.0.1 the listener, 127.0.0.2 BIND, 127.0.0.3 Knot, 127.0.0.4 NSD.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"

for tool in named knotd nsd dig named-checkzone unshare ip python3; do
  command -v "$tool" >/dev/null || {
    echo "$tool not found (Debian packages bind9, bind9-dnsutils, knot, nsd, util-linux, iproute2)"
    exit 1
  }
done
enter_netns DNS_SECONDARIES_NETNS "$0" "$@"
binary=$1
source=$2
in_netns
# BIND listens on the addresses of interfaces only.
for a in 2 3 4; do ip addr add 127.0.0.$a/8 dev lo; done

# The README's snippet for one server, the documentation's primary address made ours.
snippet() {
  python3 - "$source/README.md" "$1" <<'PY' | sed 's/192\.0\.2\.53/127.0.0.1/g'
import re, sys
text = open(sys.argv[1]).read()
part = text[text.index("### The root zone over DNS"):]
part = part[part.index(sys.argv[2] + " (`"):]
print(re.search(r"```\n(.*?)```", part, re.S).group(1), end="")
PY
}

fixture_repo "$source/tests/fixtures/dns/data" "$tmp/registry"
"$binary" --RegDir "$tmp/registry" --BindAddress 127.0.0.1:0 --StaticRoot= --AutoPull=false \
  --LogLevel debug --DNSAddress 127.0.0.1:53 \
  --DNSSOA 'a.root-servers.kyvo. hostmaster.kyvo. 3600 600 1209600 3600' \
  --DNSApexNS 'a.root-servers.kyvo=172.20.0.1,a.root-servers.kyvo=fd42::1' \
  --DNSNotify 127.0.0.2,127.0.0.3,127.0.0.4 2>"$tmp/morvane.log" >/dev/null &
pids+=($!)
morvane=$!
wait_for 30 grep -q 'msg="Starting DNS listener"' "$tmp/morvane.log" || fail "no DNS listener"

# BIND: the test's own options, then the README's zone clause.
mkdir "$tmp/bind"
{
  cat <<CONF
options {
        directory "$tmp/bind";
        pid-file "$tmp/bind/named.pid";
        listen-on { 127.0.0.2; };
        listen-on-v6 { none; };
        recursion no;
        dnssec-validation no;
        allow-transfer { 127.0.0.0/8; };
        masterfile-format text;
};
controls { };
CONF
  snippet "BIND 9" | sed "s|/var/cache/bind|$tmp/bind|"
} >"$tmp/bind/named.conf"
named -g -c "$tmp/bind/named.conf" >"$tmp/bind.log" 2>&1 &
pids+=($!)

# Knot: the README's sections, with one more ACL for the test's own transfers.
mkdir "$tmp/knot"
{
  cat <<CONF
server:
    rundir: "$tmp/knot"
    listen: 127.0.0.3@53
log:
  - target: stderr
    any: info
database:
    storage: "$tmp/knot"
template:
  - id: default
    storage: "$tmp/knot"
CONF
  snippet "Knot DNS" | sed 's/^acl:$/acl:\n  - id: test_transfer\n    address: 127.0.0.0\/8\n    action: transfer/; s/acl: morvane_notify$/acl: [morvane_notify, test_transfer]/'
} >"$tmp/knot/knot.conf"
knotd -c "$tmp/knot/knot.conf" >"$tmp/knot.log" 2>&1 &
pids+=($!)

# NSD: the test's server clause, then the README's zone clause with the test's transfers.
mkdir "$tmp/nsd"
{
  cat <<CONF
server:
        ip-address: 127.0.0.4
        username: ""
        chroot: ""
        zonesdir: "$tmp/nsd"
        database: ""
        zonelistfile: "$tmp/nsd/zone.list"
        xfrdfile: "$tmp/nsd/xfrd.state"
        pidfile: "$tmp/nsd/nsd.pid"
        logfile: "$tmp/nsd.log"
        verbosity: 2
remote-control:
        control-enable: no
CONF
  snippet "NSD"
  printf '        provide-xfr: 127.0.0.0/8 NOKEY\n'
} >"$tmp/nsd/nsd.conf"
nsd -d -c "$tmp/nsd/nsd.conf" >>"$tmp/nsd.log" 2>&1 &
pids+=($!)

serial_of() { dig +short +norec +time=1 +tries=1 @"$1" . SOA | awk '{print $3}'; }
# The zone's records as one canonical list, the two SOAs of a transfer as one.
zone_of() {
  dig +nocmd +nostats +noall +answer +norec @"$1" . AXFR | awk '{$2=""; print}' | sort -u
}
secondaries=(127.0.0.2 127.0.0.3 127.0.0.4)
names=(BIND Knot NSD)
all_at() {
  for s in "${secondaries[@]}"; do [[ $(serial_of "$s") == "$1" ]] || return 1; done
}
same_zone() {
  local fresh
  fresh=$(zone_of 127.0.0.1)
  [[ -n $fresh ]] || fail "no AXFR from the listener"
  for i in 0 1 2; do
    [[ $(zone_of "${secondaries[$i]}") == "$fresh" ]] ||
      fail "${names[$i]} does not hold what a fresh AXFR gives: $(diff <(echo "$fresh") <(zone_of "${secondaries[$i]}"))"
  done
}

first=$(serial_of 127.0.0.1)
[[ $first =~ ^[0-9]+$ ]] || fail "no serial from the listener: '$first'"
wait_for 60 all_at "$first" ||
  fail "the secondaries do not serve serial $first: BIND $(serial_of 127.0.0.2), Knot $(serial_of 127.0.0.3), NSD $(serial_of 127.0.0.4)"
same_zone
[[ $(grep -c 'msg="DNS zone transfer".*type=AXFR' "$tmp/morvane.log") -ge 3 ]] ||
  fail "not three full transfers"

dig +nocmd +nostats +noall +answer @127.0.0.1 . AXFR >"$tmp/root.zone"
named-checkzone -i none -k fail . "$tmp/root.zone" >"$tmp/checkzone.log" 2>&1 ||
  fail "named-checkzone rejected the AXFR: $(cat "$tmp/checkzone.log")"

# A new commit: one delegation more, one DS changed, one name server gone.
cat >"$tmp/registry/data/dns/newtld" <<'OBJ'
domain:             newtld
nserver:            ns1.newtld 172.20.7.1
OBJ
sed -i 's/^ds-rdata:.*/ds-rdata:           2371 13 2 0000000000000000000000000000000000000000000000000000000000000000/' \
  "$tmp/registry/data/dns/hack"
sed -i '/ns6.lab/d' "$tmp/registry/data/dns/lab"
git_test -C "$tmp/registry" add -A
git_test -C "$tmp/registry" commit -qm "a new delegation"
kill -HUP "$morvane"
wait_for 30 grep -q "msg=\"DNS zone serial updated\".*incremental_from=1" "$tmp/morvane.log" ||
  fail "no new serial after SIGHUP"
second=$(serial_of 127.0.0.1)
[[ $second -gt $first ]] || fail "the serial did not grow: $first, then $second"
wait_for 60 all_at "$second" ||
  fail "the secondaries do not serve serial $second after NOTIFY: BIND $(serial_of 127.0.0.2), Knot $(serial_of 127.0.0.3), NSD $(serial_of 127.0.0.4)"
same_zone
for s in "${secondaries[@]}"; do
  grep -q "msg=\"DNS NOTIFY acknowledged\" rcode=0 secondary=\"\{0,1\}$s\"\{0,1\} serial=$second" "$tmp/morvane.log" ||
    fail "no NOTIFY for $second acknowledged by $s"
done
incremental=$(grep -c "msg=\"DNS zone transfer\" from_serial=$first incremental=true.*serial=$second type=IXFR" "$tmp/morvane.log" || true)
[[ $incremental -ge 3 ]] || fail "not three incremental transfers from $first: $incremental"
echo "BIND, Knot and NSD: AXFR at serial $first, NOTIFY and IXFR to $second, each equal to a fresh AXFR"
