#!/usr/bin/env bash
# Usage: clients.sh MORVANE_BINARY SOURCE_DIR
# dig and kdig against the DNS listener, in a network namespace of its own: the apex, a
# referral with glue and DS, the parent's DS, NXDOMAIN, REFUSED outside class IN and for a zone
# not ours, a transfer from an address not allowed, and transfers with a key: signed with it
# (of several messages, and to BIND as a secondary with the key), unsigned, and signed with a
# wrong one.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"

for tool in dig kdig tsig-keygen named unshare ip; do
  command -v "$tool" >/dev/null || {
    echo "$tool not found (Debian packages bind9-dnsutils, knot-dnsutils, bind9, util-linux)"
    exit 1
  }
done
enter_netns DNS_CLIENTS_NETNS "$0" "$@"
binary=$1
source=$2
in_netns
ip addr add 127.0.0.2/8 dev lo
ip addr add 127.0.0.3/8 dev lo

# Enough delegations for a transfer of several messages, each of them signed.
mkdir -p "$tmp/data"
cp -a "$source/tests/fixtures/dns/data/." "$tmp/data"
for i in $(seq 1500); do
  printf 'domain:             tld%s\nnserver:            ns1.tld%s 172.20.1.%s\n' "$i" "$i" $((i % 250)) \
    >"$tmp/data/dns/tld$i"
done
fixture_repo "$tmp/data" "$tmp/registry"
tsig-keygen -a hmac-sha256 kyvo-xfr >"$tmp/kyvo-xfr.key"
secret=$(sed -n 's/.*secret "\(.*\)".*/\1/p' "$tmp/kyvo-xfr.key")
start() {  # NAME ADDRESS ARGS...
  local name=$1 address=$2
  shift 2
  "$binary" --RegDir "$tmp/registry" --BindAddress 127.0.0.1:0 --StaticRoot= --AutoPull=false \
    --DNSAddress "$address" --DNSApexNS 'a.root-servers.kyvo=172.20.0.1' \
    --DNSSOA 'a.root-servers.kyvo. hostmaster.kyvo. 3600 600 1209600 3600' "$@" \
    2>"$tmp/$name.log" >/dev/null &
  pids+=($!)
  wait_for 30 grep -q 'msg="Starting DNS listener"' "$tmp/$name.log" || fail "$name did not start"
}
start plain 127.0.0.1:53 --DNSAllowTransfer 127.0.0.1/32
start signed 127.0.0.1:5353 --DNSTSIGKeyFile "$tmp/kyvo-xfr.key"
start every '[::]:5354'
grep -q "$secret" "$tmp"/*.log && fail "the secret is in the log"

check() {  # WHAT EXPECTED-PATTERN OUTPUT
  grep -Eq -- "$2" <<<"$3" || fail "$1: no '$2' in: $3"
}
out=$(dig +norec @127.0.0.1 . SOA)
check "apex SOA" 'status: NOERROR' "$out"
check "apex SOA" 'flags: qr aa;' "$out"
check "apex SOA" '^\.\s+3600\s+IN\s+SOA\s+a\.root-servers\.kyvo\. hostmaster\.kyvo\. [0-9]+ 3600 600 1209600 3600' "$out"
out=$(kdig +norec @127.0.0.1 . NS)
check "apex NS" 'status: NOERROR' "$out"
check "apex NS" 'a\.root-servers\.kyvo\.\s+3600\s+IN\s+A\s+172\.20\.0\.1' "$out"

# On every address, each answer leaves from the address it was sent to (dig takes no other).
for a in 127.0.0.1 127.0.0.2 ::1; do
  from=127.0.0.3
  [[ $a == ::1 ]] && from=::1
  out=$(dig +norec +tries=1 +time=2 -b $from -p 5354 @$a . SOA 2>&1 || true)
  check "SOA on every address, asked at $a" 'status: NOERROR' "$out"
done

out=$(dig +norec @127.0.0.1 www.kyvo. A)
check "referral" 'flags: qr rd;|flags: qr;' "$out"
check "referral" 'ANSWER: 0, AUTHORITY: 3, ADDITIONAL: 3' "$out"
check "referral" '^kyvo\.\s+3600\s+IN\s+NS\s+a\.delegation-servers\.kyvo\.' "$out"
check "referral" '^kyvo\.\s+3600\s+IN\s+DS\s+19086 13 2 E323CE54' "$out"
check "referral" '^a\.delegation-servers\.kyvo\.\s+3600\s+IN\s+A\s+172\.20\.0\.53' "$out"
check "referral" '^b\.delegation-servers\.kyvo\.\s+3600\s+IN\s+AAAA\s+fd42:d42:0:53::2' "$out"
out=$(dig +norec +tcp @127.0.0.1 Host.Lab. AAAA)
check "referral over TCP, case kept" ";Host\.Lab\.\s+IN\s+AAAA" "$out"
check "referral over TCP" '[Ll]ab\.\s+3600\s+IN\s+NS\s+ns6\.[Ll]ab\.' "$out"
out=$(dig +norec @127.0.0.1 kyvo. DS)
check "the parent's DS" 'flags: qr aa;.*ANSWER: 1,' "$out"
out=$(dig +norec @127.0.0.1 nothere. A)
check "NXDOMAIN" 'status: NXDOMAIN' "$out"
out=$(dig +norec @127.0.0.1 version.bind CH TXT)
check "class CH" 'status: REFUSED' "$out"
out=$(kdig @127.0.0.1 kyvo. AXFR 2>&1 || true)
check "a zone not ours" 'REFUSED' "$out"

out=$(dig @127.0.0.1 . AXFR)
check "transfer allowed" 'XFR size: [0-9]+ records' "$out"
serial=$(dig +short @127.0.0.1 . SOA | awk '{print $3}')
out=$(dig +notcp @127.0.0.1 . IXFR=1)
check "IXFR over UDP: the current SOA alone" "^\.\s+3600\s+IN\s+SOA\s+.* $serial 3600" "$out"
check "IXFR over UDP" '\(UDP\)' "$out"
[[ $(grep -c 'IN\s*SOA' <<<"$out") -eq 1 ]] || fail "IXFR over UDP: not one SOA: $out"
out=$(dig -b 127.0.0.2 @127.0.0.1 . AXFR || true)
check "transfer from 127.0.0.2" 'Transfer failed' "$out"
out=$(dig -b 127.0.0.2 @127.0.0.1 . IXFR=1 || true)
check "IXFR from 127.0.0.2" 'Transfer failed|REFUSED' "$out"
dig -b 127.0.0.2 @127.0.0.1 . AXFR >/dev/null || true
[[ $(grep -c 'msg="DNS query refused".*reason="transfer not allowed".*remote=127.0.0.2' "$tmp/plain.log") -eq 1 ]] ||
  fail "the refusals of 127.0.0.2 are not logged once: $(grep refused "$tmp/plain.log")"

out=$(dig -p 5353 -y "hmac-sha256:kyvo-xfr:$secret" @127.0.0.1 . AXFR)
check "signed transfer" 'XFR size: [0-9]+ records \(messages [2-9]' "$out"
grep -Eqi 'verify|failure|failed' <<<"$out" && fail "dig finds fault with a signature: $out"
[[ $(grep -c 'IN\s*TSIG\|ANY\s*TSIG' <<<"$out") -ge 2 ]] || fail "the messages are not signed each: $out"
out=$(kdig -p 5353 -y "hmac-sha256:kyvo-xfr:$secret" @127.0.0.1 . IXFR=1)
check "signed IXFR" 'Received [0-9]+ B' "$out"
wrong=$(printf 'another secret of 32 bytes......' | base64)
out=$(dig -p 5353 -y "hmac-sha256:kyvo-xfr:$wrong" @127.0.0.1 . AXFR 2>&1 || true)
check "wrong key" 'tsig|TSIG|Transfer failed|NOTAUTH' "$out"
grep -q 'XFR size' <<<"$out" && fail "a transfer with a wrong key went through: $out"
out=$(dig -p 5353 -y "hmac-sha256:kyvo-xfr:$secret" @127.0.0.1 www.kyvo A)
check "signed query" 'AUTHORITY: 3' "$out"
# Refusals are logged once per source and minute: this one is the first of 127.0.0.1.
grep -q 'msg="DNS signature check failed".*tsig_error=16' "$tmp/signed.log" ||
  fail "the wrong key is not logged"
out=$(dig -p 5353 @127.0.0.1 . AXFR || true)
check "unsigned transfer" 'Transfer failed' "$out"
# Two servers of one commit serve the same zone, record for record in the same order.
one=$(dig +noall +answer @127.0.0.1 . AXFR)
two=$(dig +noall +answer -p 5353 -y "hmac-sha256:kyvo-xfr:$secret" @127.0.0.1 . AXFR | grep -v TSIG)
[[ -n $one && $one == "$two" ]] || fail "two servers of one commit differ: $(diff <(echo "$one") <(echo "$two") | head)"

# BIND as a secondary with the key: the key file as tsig-keygen wrote it, included.
mkdir "$tmp/bind"
cat >"$tmp/bind/named.conf" <<CONF
include "$tmp/kyvo-xfr.key";
options {
        directory "$tmp/bind";
        pid-file "$tmp/bind/named.pid";
        listen-on { 127.0.0.2; };
        listen-on-v6 { none; };
        recursion no;
};
controls { };
zone "." {
        type secondary;
        primaries port 5353 { 127.0.0.1 key kyvo-xfr; };
        file "$tmp/bind/root.kyvo.db";
};
CONF
named -g -c "$tmp/bind/named.conf" >"$tmp/bind.log" 2>&1 &
pids+=($!)
serial=$(dig +short -p 5353 @127.0.0.1 . SOA | awk '{print $3}')
wait_for 30 bash -c "dig +short +norec +time=1 +tries=1 @127.0.0.2 . SOA | grep -q ' $serial '" ||
  fail "BIND did not transfer the zone with the key"
echo "dig and kdig: apex, referrals, DS, NXDOMAIN, REFUSED, transfer rules and TSIG as expected"
