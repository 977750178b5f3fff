#!/usr/bin/env bash
# Usage: replicas.sh MORVANE_BINARY FIXTURE_DIR
# Two morvane servers on working copies cloned from one origin repository, a private nginx in
# front of them (upstream with proxy_next_upstream, as in the README), and a client that keeps
# four keep-alive connections to nginx busy with the BIRD 2 table (commit header and entries)
# and /api/registry/.meta. While it runs: server 1 gets SIGINT and must exit with status 0;
# then a new commit (one route less) is pushed to the origin and server 2 gets SIGHUP. Every
# answer must be 200, and each BIRD table's entries must be exactly those of the commit its
# header names. The client is bounded in time and in requests; everything is on 127.0.0.1.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"
binary=$1
fixture=$2
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "nginx not found (Debian package nginx)" >&2; exit 1; }

work=$(mktemp -d)
# nginx started as root runs its workers as an unprivileged user, which writes temp files here.
chmod 0755 "$work"
pids=()
ng=
cleanup() {
  # nginx's master stops its workers on TERM; killed outright it would leave them behind.
  if [[ -n $ng ]]; then kill -TERM "$ng" 2>/dev/null || true; wait "$ng" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
fail() {
  echo "$*" >&2
  for f in "$work"/s1.log "$work"/s2.log "$work"/logs/error.log; do
    [[ -f $f ]] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

mkdir "$work/logs"
fixture_repo "$fixture/data" "$work/origin"
git clone -q "$work/origin" "$work/reg1"
git clone -q "$work/origin" "$work/reg2"
"$binary" --RegDir "$work/reg1" --BindAddress 127.0.0.1:0 --StaticRoot= 2>"$work/s1.log" >/dev/null &
s1=$!
pids+=("$s1")
"$binary" --RegDir "$work/reg2" --BindAddress 127.0.0.1:0 --StaticRoot= 2>"$work/s2.log" >/dev/null &
s2=$!
pids+=("$s2")
p1=$(listening_port "$work/s1.log" "$s1") || fail "server 1 did not listen"
p2=$(listening_port "$work/s2.log" "$s2") || fail "server 2 did not listen"
# nginx cannot name a port it chose, so it gets one that was free a moment ago.
pn=$(freeport)

cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  upstream morvane {
    server 127.0.0.1:$p1 max_fails=1 fail_timeout=10s;
    server 127.0.0.1:$p2 max_fails=1 fail_timeout=10s;
    keepalive 16;
  }
  server {
    listen 127.0.0.1:$pn;
    location / {
      proxy_pass http://morvane;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_next_upstream error timeout http_502 http_503 http_504;
      proxy_next_upstream_tries 2;
      proxy_connect_timeout 2s;
      proxy_read_timeout 30s;
      gzip on;
      gzip_proxied any;
      gzip_types application/json text/plain;
    }
  }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" >"$work/logs/nginx.out" 2>&1 &
ng=$!

for port in "$p1" "$p2" "$pn"; do
  ok=
  for _ in $(seq 300); do
    if curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/api/status" 2>/dev/null; then ok=1; break; fi
    sleep 0.1
  done
  [[ -n $ok ]] || fail "port $port did not answer"
done
commit_a=$(git -C "$work/origin" rev-parse HEAD)
curl -fsS "http://127.0.0.1:$p2/api/roa/bird/2/4" > "$work/bird-a"

python3 - "$pn" "$work" <<'PY' &
import http.client, json, os, sys, threading, time
port, work = int(sys.argv[1]), sys.argv[2]
stop_file = os.path.join(work, "stop")
deadline = time.monotonic() + 40          # bounded in time
limit = 20000                             # and in requests
results, lock = [], threading.Lock()
def client(n):
    conn = None
    i = 0
    while time.monotonic() < deadline and not os.path.exists(stop_file):
        with lock:
            if len(results) >= limit:
                return
        path = "/api/roa/bird/2/4" if i % 2 == 0 else "/api/registry/.meta"
        i += 1
        t0 = time.monotonic()
        rec = {"t": t0, "path": path}
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", path)
            r = conn.getresponse()
            rec["status"] = r.status
            rec["body"] = r.read().decode()
        except Exception as e:
            rec["status"] = 0
            rec["error"] = repr(e)
            conn = None
        rec["took"] = time.monotonic() - t0
        with lock:
            results.append(rec)
threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
for t in threads: t.start()
for t in threads: t.join()
with open(os.path.join(work, "results.json"), "w") as f:
    json.dump(results, f)
PY
client=$!
pids+=("$client")

mono() { python3 -c 'import time; print(time.monotonic())'; }
sleep 1.5
t_stop=$(mono)
kill -INT "$s1"
status=0
wait "$s1" || status=$?
[[ $status -eq 0 ]] || fail "server 1 exited with $status after SIGINT"
t_stopped=$(mono)
sleep 1

rm "$work/origin/data/route/172.20.0.0_24"
git -C "$work/origin" add -A
git_test -C "$work/origin" commit -q -m "one route less"
commit_b=$(git -C "$work/origin" rev-parse HEAD)
t_hup=$(mono)
kill -HUP "$s2"
moved=
for _ in $(seq 200); do
  if curl -fsS "http://127.0.0.1:$p2/api/registry/.meta" | grep -q "$commit_b"; then moved=1; break; fi
  sleep 0.05
done
[[ -n $moved ]] || fail "server 2 did not move to $commit_b after SIGHUP"
sleep 1
touch "$work/stop"
wait "$client" || fail "client failed"
curl -fsS "http://127.0.0.1:$p2/api/roa/bird/2/4" > "$work/bird-b"
grep -q "Registry refresh requested" "$work/s2.log" || fail "no refresh entry on server 2"

python3 - "$work" "$commit_a" "$commit_b" "$t_stop" "$t_stopped" "$t_hup" <<'PY'
import json, re, sys
work, a, b = sys.argv[1], sys.argv[2], sys.argv[3]
t_stop, t_stopped, t_hup = map(float, sys.argv[4:7])
def entries(text):
    return [l for l in text.splitlines() if l and not l.startswith("#")]
def commit_of(text):
    m = re.search(r"^# Commit: (\w+)$", text, re.M)
    return m.group(1) if m else None
expected = {a: entries(open(work + "/bird-a").read()), b: entries(open(work + "/bird-b").read())}
assert expected[a] != expected[b], "the new commit did not change the table"
res = json.load(open(work + "/results.json"))
failed = [r for r in res if r["status"] != 200]
mixed, seen = 0, {a: 0, b: 0}
for r in res:
    if r["status"] != 200:
        continue
    if r["path"] == "/api/registry/.meta":
        c = json.loads(r["body"])["Commit"]
    else:
        c = commit_of(r["body"])
        if c not in expected or entries(r["body"]) != expected[c]:
            mixed += 1
    if c not in seen:
        mixed += 1
    else:
        seen[c] += 1
around = [r["took"] for r in res if t_stop - 0.5 <= r["t"] <= t_stopped + 1.0]
took = sorted(r["took"] for r in res)
print(f"requests={len(res)} failures={len(failed)} mixed={mixed} commitA={seen[a]} commitB={seen[b]}")
print(f"longest answer around the stop={max(around) * 1000:.1f} ms (of {len(around)}), "
      f"overall median={took[len(took) // 2] * 1000:.2f} ms max={took[-1] * 1000:.1f} ms, "
      f"server 1 took {(t_stopped - t_stop) * 1000:.0f} ms to stop")
for r in failed[:5]:
    print("failed:", r, file=sys.stderr)
ok = len(res) > 100 and not failed and mixed == 0 and seen[a] > 0 and seen[b] > 0 and around
sys.exit(0 if ok else 1)
PY
