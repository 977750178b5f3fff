#!/usr/bin/env bash
# The DNS listener on a generated registry: queries per second for a referral beside NSD
# serving the same zone from a file (dnsperf, the servers on the same cores), the time and size
# of an AXFR, the size of the IXFR after a one-delegation commit, and the time from the end of
# that load (the listener answering the new serial) to a Knot secondary answering it. Not a
# test; only loopback.
#
# Usage: bench/dns/listener_bench.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default build/morvane
#   OBJECTS         default 100000; the registry is generated once under $BENCHDATA
#   CORES           the cores of the servers, default 0-3; dnsperf runs on others (6-13)
#   TLDS            further top-level domains added to the registry (one name server with its
#                   glue each), default 0: for the transfer figures of a large zone
# Needs dnsperf, nsd, knotd, dig, python3 and the generator in ../shared/tools.
set -euo pipefail

source "$(dirname "$0")/../lib/server.sh"
bench_wrk_args "$@"
cores=${CORES:-0-3}
client_cores=${CLIENT_CORES:-6-13}
dnsport=15353
nsdport=15354
knotport=15355
others=()
cleanup_others() {
  for p in "${others[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${others[@]}"; do wait "$p" 2>/dev/null || true; done
  bench_cleanup
}
trap cleanup_others EXIT

# A clone to commit to, so the generated registry stays as it is.
git clone -q "$reg" "$work/registry"
reg=$work/registry
if [[ ${TLDS:-0} -gt 0 ]]; then
  python3 - "$reg/data/dns" "$TLDS" <<'PY'
import sys
for i in range(int(sys.argv[2])):
    with open(f"{sys.argv[1]}/benchtld{i}", "w") as f:
        f.write(f"domain:             benchtld{i}\nnserver:            ns1.benchtld{i} 172.21.{i // 250 % 250}.{i % 250}\n")
PY
  git -C "$reg" add -A
  git -C "$reg" -c user.name=bench -c user.email=bench@example.invalid commit -qm "$TLDS TLDs"
fi
# On the servers' cores from the start, so that it sizes its threads to them.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
taskset -c "$cores" "$binary" --RegDir "$reg" --BindAddress "127.0.0.1:$port" --StaticRoot= \
  --AutoPull=false --DNSAddress "127.0.0.1:$dnsport" --DNSRateLimit 0 \
  --DNSApexNS 'a.root-servers.kyvo=172.20.0.1' --DNSNotify "127.0.0.1:$knotport" \
  2>"$work/morvane.log" >/dev/null &
pid=$!
wait_for "$base/api/status"
soa() { dig +short +norec +time=1 +tries=1 -p "$1" @127.0.0.1 . SOA | awk '{print $3}'; }
for _ in $(seq 100); do [[ -n $(soa $dnsport) ]] && break; sleep 0.1; done

# The transfer on the wire: from the query to the closing SOA, read as a secondary reads it.
python3 - "$dnsport" <<'PY'
import socket, struct, sys, time

def skip_name(m, at):
    while m[at] != 0:
        if m[at] >= 0xC0:
            return at + 2
        at += m[at] + 1
    return at + 1

def types(m, first):
    at = 12
    if first:
        at = skip_name(m, at) + 4
    for _ in range(struct.unpack(">H", m[6:8])[0]):
        at = skip_name(m, at)
        t, n = struct.unpack(">H", m[at:at + 2])[0], struct.unpack(">H", m[at + 8:at + 10])[0]
        at += 10 + n
        yield t

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
q = struct.pack(">HHHHHH", 1, 0, 1, 0, 0, 0) + b"\0" + struct.pack(">HH", 252, 1)
began = time.monotonic()
s.sendall(struct.pack(">H", len(q)) + q)
buf, messages, records, soas, total = b"", 0, 0, 0, 0
while soas < 2:
    chunk = s.recv(1 << 20)
    if not chunk:
        sys.exit("the transfer ended early")
    buf += chunk
    while soas < 2 and len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
        n = struct.unpack(">H", buf[:2])[0]
        m, buf = buf[2:2 + n], buf[2 + n:]
        for t in types(m, messages == 0):
            records += 1
            soas += t == 6
        messages, total = messages + 1, total + n
took = time.monotonic() - began
print(f"AXFR on the wire: {records} records in {messages} messages, {total} bytes, {1000 * took:.1f} ms")
PY
dig +norec -p $dnsport @127.0.0.1 . AXFR >"$work/axfr.txt"
grep -v '^;' "$work/axfr.txt" | sed '/^$/d' | sort -u >"$work/root.zone"

# NSD from the same zone as a file, on the same cores.
mkdir "$work/nsd"
cp "$work/root.zone" "$work/nsd/root.zone"
cat >"$work/nsd/nsd.conf" <<CONF
server:
        ip-address: 127.0.0.1@$nsdport
        username: ""
        chroot: ""
        zonesdir: "$work/nsd"
        database: ""
        zonelistfile: "$work/nsd/zone.list"
        xfrdfile: "$work/nsd/xfrd.state"
        pidfile: "$work/nsd/nsd.pid"
        server-count: $(taskset -c "$cores" nproc)
        rrl-ratelimit: 0
        rrl-whitelist-ratelimit: 0
remote-control:
        control-enable: no
zone:
        name: "."
        zonefile: "root.zone"
CONF
taskset -c "$cores" nsd -d -c "$work/nsd/nsd.conf" >"$work/nsd.log" 2>&1 &
others+=($!)

# Knot as a secondary, for the time from a load to a secondary serving it.
mkdir "$work/knot"
cat >"$work/knot/knot.conf" <<CONF
server:
    rundir: "$work/knot"
    listen: 127.0.0.1@$knotport
database:
    storage: "$work/knot"
template:
  - id: default
    storage: "$work/knot"
remote:
  - id: morvane
    address: 127.0.0.1@$dnsport
acl:
  - id: notify
    address: 127.0.0.1
    action: notify
zone:
  - domain: .
    master: morvane
    acl: notify
CONF
knotd -c "$work/knot/knot.conf" >"$work/knot.log" 2>&1 &
others+=($!)
serial=$(soa $dnsport)
for _ in $(seq 300); do [[ $(soa $nsdport) == "$serial" && $(soa $knotport) == "$serial" ]] && break; sleep 0.1; done

tld=$(awk '$4 == "NS" && $1 != "." {print $1; exit}' "$work/root.zone")
printf 'www.%s A\n' "$tld" >"$work/queries"
dig +norec -p $dnsport @127.0.0.1 "www.$tld" A | grep -E 'flags|AUTHORITY:' | head -2
perf() {
  taskset -c "$client_cores" dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l 10 -c 16 \
    -T "$(taskset -c "$client_cores" nproc)" \
    -q 500 2>&1 | awk '/Queries per second/ {print $4}'
}
echo "referral for www.$tld, servers on cores $cores, dnsperf on $client_cores:"
echo "  morvane: $(perf $dnsport) queries/s"
echo "  NSD from the zone file: $(perf $nsdport) queries/s"

# One delegation more, and the time from the listener's new serial to Knot's.
cat >"$reg/data/dns/benchnewtld" <<'OBJ'
domain:             benchnewtld
nserver:            ns1.benchnewtld 172.20.7.1
OBJ
git -C "$reg" add -A
git -C "$reg" -c user.name=bench -c user.email=bench@example.invalid commit -qm "one delegation"
kill -HUP "$pid"
python3 - "$dnsport" "$knotport" "$serial" <<'PY'
import socket, struct, sys, time
primary, secondary, old = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def serial(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.05)
    q = struct.pack(">HHHHHH", 7, 0, 1, 0, 0, 0) + b"\0" + struct.pack(">HH", 6, 1)
    try:
        s.sendto(q, ("127.0.0.1", port))
        a = s.recv(512)
    except OSError:
        return None
    finally:
        s.close()
    return struct.unpack(">I", a[-20:-16])[0] if struct.unpack(">H", a[6:8])[0] else None
deadline = time.monotonic() + 120
while serial(primary) in (old, None):
    if time.monotonic() > deadline: sys.exit("no new serial")
    time.sleep(0.001)
t1 = time.monotonic()
new = serial(primary)
while serial(secondary) != new:
    if time.monotonic() > deadline: sys.exit("the secondary did not follow")
    time.sleep(0.001)
print(f"new serial {new}: Knot served it {1000 * (time.monotonic() - t1):.1f} ms after the listener did")
PY
echo "IXFR for the one-delegation change: $(dig +norec -p $dnsport @127.0.0.1 . IXFR="$serial" | grep -o 'XFR size: .*')"
grep -o 'msg="DNS zone serial updated".*' "$work/morvane.log" | tail -1
