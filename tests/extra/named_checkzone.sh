#!/usr/bin/env bash
# Usage: named_checkzone.sh MORVANE_BINARY FIXTURE_DIR
# Serves FIXTURE_DIR's registry on a free loopback port, fetches /api/dns/root-zone?format=bind
# and has named-checkzone load it as the root zone. The checker runs with "-i none" inside a
# network namespace of its own, so it can neither look up nor reach anything.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"

binary=$1
fixture=$2
checker=$(command -v named-checkzone || true)
if [[ -z $checker ]]; then
  echo "named-checkzone not found (Debian package bind9-utils)" >&2
  exit 1
fi

work=$(mktemp -d)
pid=
cleanup() {
  stop_child "$pid"
  rm -rf "$work"
}
trap cleanup EXIT

fixture_repo "$fixture/data" "$work/registry"

"$binary" --RegDir "$work/registry" --BindAddress 127.0.0.1:0 --StaticRoot= \
  2>"$work/stderr" >/dev/null &
pid=$!
port=$(listening_port "$work/stderr" "$pid") || { echo "FAIL: morvane did not listen"; exit 1; }

# Fetches the answer once the server listens; gives up after 30 seconds.
python3 - "$port" "$work/zone.body" <<'PY'
import sys, time, urllib.request
port, out = sys.argv[1], sys.argv[2]
url = f"http://127.0.0.1:{port}/api/dns/root-zone?format=bind"
deadline = time.monotonic() + 30
while True:
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            if r.status != 200 or r.headers.get("Content-Type") != "text/plain":
                sys.exit(f"unexpected answer: {r.status} {r.headers.get('Content-Type')}")
            open(out, "wb").write(r.read())
            break
    except OSError as e:
        if time.monotonic() > deadline:
            sys.exit(f"no answer from the server: {e}")
        time.sleep(0.1)
PY
kill -INT "$pid"
wait "$pid" || true
pid=

head -n 1 "$work/zone.body" | grep -qx ';; KYVO Root Zone Records' || {
  echo "not a root zone answer:" >&2
  cat "$work/zone.body" >&2
  exit 1
}

# The checker's preamble: a default TTL, which the answer leaves out, and the apex records
# that a zone file must have and the answer does not carry.
{
  printf '$TTL 3600\n'
  printf '.\tIN\tSOA\tns.root. hostmaster.root. 1 7200 3600 1209600 3600\n'
  printf '.\tIN\tNS\tns.root.\n'
  printf 'ns.root.\tIN\tA\t127.0.0.1\n'
  cat "$work/zone.body"
} >"$work/root.zone"

if unshare -n true 2>/dev/null; then isolate=(unshare -n); else isolate=(unshare -rn); fi
set +e
output=$("${isolate[@]}" "$checker" -i none -k fail . "$work/root.zone" 2>&1)
status=$?
set -e
echo "$output"
if [[ $status -ne 0 ]]; then
  echo "named-checkzone rejected the zone (status $status):" >&2
  cat -n "$work/root.zone" >&2
  exit 1
fi
