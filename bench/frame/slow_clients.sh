#!/usr/bin/env bash
# Slowloris (headers sent a line at a time) and slow-read (answers read a few bytes at a time)
# attacks with slowhttptest at 4,000 connections on loopback, while one fresh client asks for a
# small answer every 100 ms; prints that client's latency percentiles during each attack.
#   bench/frame/slow_clients.sh [BINARY]   (default build/morvane)
set -euo pipefail
source "$(dirname "$0")/../lib/server.sh"
binary=${1:-$bench_repo/build/morvane}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bench_registry 1000
mkdir -p "$work/www"
head -c 102400 /dev/urandom >"$work/www/file.bin"
start_morvane "$binary" --StaticRoot "$work/www"
wait_for "$base/api/registry/"

probe() {  # SECONDS -> latency percentiles of a fresh connection per 100 ms
  python3 - "$port" "$1" <<'PY'
import socket, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
lat, fails, end = [], 0, time.monotonic() + secs
while time.monotonic() < end:
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /api/registry/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            b = s.recv(65536)
            if not b: break
            data += b
        s.close()
        if not data.startswith(b"HTTP/1.1 200"): fails += 1
        lat.append((time.monotonic() - t) * 1000)
    except OSError:
        fails += 1
    time.sleep(0.1)
lat.sort()
q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
print(f"fresh client: {len(lat)} answers, {fails} failures, p50 {q(.5):.2f} ms, p99 {q(.99):.2f} ms, max {lat[-1] if lat else 0:.2f} ms")
PY
}

echo "idle:"; probe 5
for mode in "-H" "-X -k 32 -n 2 -w 512 -y 1024 -z 32"; do
  echo "slowhttptest $mode -c 4000 against /file.bin:"
  slowhttptest $mode -c 4000 -r 1000 -l 25 -i 10 -u "$base/file.bin" -p 3 >"$work/slow.log" 2>&1 &
  attack=$!
  sleep 8
  probe 12
  wait "$attack" || true
  grep -E "closed|pending|connected|service available" "$work/slow.log" | tail -4 || true
done
rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
echo "server resident after the attacks: $((rss / 1024)) MB"
