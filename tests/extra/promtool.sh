#!/usr/bin/env bash
# Usage: promtool.sh MORVANE_BINARY FIXTURE_DIR
# Serves FIXTURE_DIR's registry on a free loopback port, sends a few requests (answered, not
# found, static), and has `promtool check metrics` read /api/metrics: it must accept the text
# without a single complaint (lint problems included). promtool runs without a network.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"
binary=$1
fixture=$2
promtool=$(command -v promtool || true)
[[ -n $promtool ]] || { echo "promtool not found (Debian package prometheus)" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  stop_child "$pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/static"
fixture_repo "$fixture/data" "$work/registry"
echo hello > "$work/static/index.html"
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
