#!/usr/bin/env bash
# Usage: promtool.sh MORVANE_BINARY FIXTURE_DIR
# Serves FIXTURE_DIR's registry on a free loopback port, sends a few requests (answered, not
# found, static), and has `promtool check metrics` read /api/metrics: it must accept the text
# without a single complaint (lint problems included). promtool runs without a network.
set -euo pipefail
binary=$1
fixture=$2
promtool=$(command -v promtool || true)
[[ -n $promtool ]] || { echo "promtool not found (Debian package prometheus)" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/registry" "$work/static"
cp -a "$fixture/data" "$work/registry/data"
echo hello > "$work/static/index.html"
git -C "$work/registry" init -q -b master
git -C "$work/registry" add -A
git -C "$work/registry" -c user.name=test -c user.email=test@example.invalid commit -q -m fixture

# The server binds port 0 and names the port it got in its "Server listening" entry.
listening_port() {
  local log=$1 pid=$2 port=
  for _ in $(seq 300); do
    port=$(sed -n 's/.*msg="Server listening" address="\{0,1\}127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
    [[ -n $port ]] && { echo "$port"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "morvane did not listen:" >&2
  cat "$log" >&2
  return 1
}
"$binary" --RegDir "$work/registry" --BindAddress 127.0.0.1:0 --StaticRoot "$work/static" \
  --AutoPull=false 2>"$work/log" &
pid=$!
port=$(listening_port "$work/log" "$pid")
for _ in $(seq 100); do
  curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/api/status" 2>/dev/null && break
  sleep 0.1
done
for path in /api/registry/ /api/registry/route /api/registry/nothing /api/roa/json /api/dns/root-zone /; do
  curl -sS -o /dev/null --max-time 5 "http://127.0.0.1:$port$path"
done
curl -fsS --max-time 5 "http://127.0.0.1:$port/api/metrics" > "$work/metrics"
grep -q '^morvane_http_requests_total{route="/api/registry",code="404"} 1$' "$work/metrics" ||
  { echo "no 404 counted:" >&2; cat "$work/metrics" >&2; exit 1; }

run=("$promtool" check metrics)
if unshare -n true 2>/dev/null; then run=(unshare -n "${run[@]}"); fi
if ! "${run[@]}" < "$work/metrics" > "$work/check" 2>&1; then
  echo "promtool check metrics failed:" >&2
  cat "$work/check" >&2
  exit 1
fi
if [[ -s $work/check ]]; then
  echo "promtool check metrics complained:" >&2
  cat "$work/check" >&2
  exit 1
fi
echo "metrics checked: $(grep -c '^# TYPE' "$work/metrics") families"
