#!/usr/bin/env bash
# Resident memory of the server before, during and after many slow readers of one static
# file: CONNECTIONS loopback clients (default 4000) each request a 100 KB file and then read
# their answer 256 bytes every half second, with small receive buffers and window, so the
# server holds every answer it has not yet sent. VmRSS is sampled from /proc every second.
#
# The run takes place in a network namespace of its own whose TCP send buffers are capped
# (SEND_BUFFER, default 16384 bytes; net.ipv4.tcp_wmem is per namespace), so the kernel cannot
# take whole answers off the server's hands as it does on a host with plenty of memory; the
# host's settings are untouched. Bounded: the readers leave after READ_SECONDS (default 20;
# the server's write time-out of 15 s closes them first) and the run ends AFTER_SECONDS
# (default 10) later. Not a test.
#
# Usage: bench/frame/slow_readers.sh [MORVANE_BINARY] [CONNECTIONS]
#   MORVANE_BINARY  default: built into build-frame-bench/ (Release) from this checkout
# Needs root (for the namespace), unshare, ip, cmake, ninja, curl, python3, and the generator
# in ../shared/tools (or a registry made before under $BENCHDATA).
set -euo pipefail

if [[ -z ${SLOW_READERS_NETNS:-} ]]; then
  exec env SLOW_READERS_NETNS=1 unshare -n "$0" "$@"
fi
ip link set lo up
sysctl -qw net.ipv4.tcp_wmem="4096 16384 ${SEND_BUFFER:-16384}"

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
binary=${1:-}
connections=${2:-4000}
read_seconds=${READ_SECONDS:-20}
after_seconds=${AFTER_SECONDS:-10}

if [[ -z $binary ]]; then
  cmake -S "$repo" -B "$repo/build-frame-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF >/dev/null
  ninja -C "$repo/build-frame-bench" morvane >/dev/null
  binary=$repo/build-frame-bench/morvane
fi

# Both ends hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
bench_registry 1000

mkdir -p "$work/static"
python3 -c 'import sys, random; random.seed(7); sys.stdout.write("".join(random.choice("abcdefghij \n") for _ in range(102400)))' \
  >"$work/static/page.txt"
# Left alone for a few seconds, as a deployed site's files are: the server shares a copy of a
# file only once it has not changed for two seconds.
sleep 3

start_morvane "$binary" --StaticRoot "$work/static"
wait_for "$base/page.txt"
curl -fsS -o /dev/null "$base/page.txt"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
echo "connections: $connections, file: 102400 bytes, readers stay ${read_seconds}s"
echo "before: $(rss) kB"

python3 - "$port" "$connections" "$read_seconds" "$after_seconds" "$pid" <<'PY'
import selectors, socket, sys, time

port, count, read_seconds, after_seconds, pid = (int(a) for a in sys.argv[1:])

def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])

def tcp_mem_kb():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * 4

request = b"GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
sel = selectors.DefaultSelector()
socks = []
start = time.monotonic()
for i in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # A small advertised window too, so the kernel cannot take the whole answer off the
    # server's hands at once.
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_WINDOW_CLAMP, 2048)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    s.setblocking(False)
    socks.append(s)
print(f"connected: {count} in {time.monotonic() - start:.1f}s", flush=True)

# Each reader takes 256 bytes per round, one round every half second.
received = 0
peak = 0
end = start + read_seconds
next_sample = time.monotonic()
while time.monotonic() < end:
    for s in socks:
        try:
            received += len(s.recv(256))
        except BlockingIOError:
            pass
        except OSError:
            pass
    now = time.monotonic()
    if now >= next_sample:
        r = rss()
        peak = max(peak, r)
        print(f"during t={now - start:4.1f}s: {r} kB (clients have {received // 1024} KB,"
              f" kernel TCP buffers {tcp_mem_kb()} kB)", flush=True)
        next_sample = now + 1
    time.sleep(0.5)
for s in socks:
    s.close()
print(f"peak during: {peak} kB", flush=True)
left = time.monotonic()
while time.monotonic() - left < after_seconds:
    time.sleep(1)
    print(f"after +{time.monotonic() - left:4.1f}s: {rss()} kB", flush=True)
PY
echo "after: $(rss) kB"
