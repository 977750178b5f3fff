#!/usr/bin/env bash
# Usage: bird_reload.sh MORVANE_BINARY SOURCE_DIR
# Runs the README's BIRD reload script, as an operator copies it, against a running BIRD 2 and
# the server: the first run loads the tables into BIRD, a second run gets 304s and leaves
# everything as it is, a run whose "birdc configure" fails after a new commit puts the old
# tables back, and the run after it loads the new ones. Everything runs in a network namespace
# of its own with only loopback up.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"

if [[ "${1:-}" != --inside ]]; then
  for tool in bird birdc curl unshare ip python3; do
    command -v "$tool" >/dev/null || { echo "$tool not found (Debian packages bird2, curl, util-linux, iproute2)" >&2; exit 1; }
  done
  if unshare -n true 2>/dev/null; then isolate=(unshare -n); else isolate=(unshare -rn); fi
  exec "${isolate[@]}" bash "$0" --inside "$@"
fi
shift
binary=$1
source=$2
ip link set lo up

work=$(mktemp -d)
server= birdpid=
cleanup() {
  [[ -f $work/bird.pid ]] && kill -KILL "$(cat "$work/bird.pid")" 2>/dev/null || true
  stop_child "$server"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- server log" >&2; cat "$work"/server.err >&2 || true
  exit 1
}
git_() { git_test -C "$work/registry" "$@"; }

# The script exactly as the README shows it.
python3 - "$source/README.md" "$work/kyvo-roa-update" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
part = text[text.index("`/usr/local/sbin/kyvo-roa-update` fetches"):]
m = re.search(r"```sh\n(.*?)```", part, re.S)
open(sys.argv[2], "w").write(m.group(1))
PY
chmod +x "$work/kyvo-roa-update"

fixture_repo "$source/tests/fixtures/roa/data" "$work/registry"

# The namespace is ours alone, so the server takes a fixed port and can come back on it.
start_server() {
  "$binary" --RegDir "$work/registry" --BindAddress 127.0.0.1:8042 --StaticRoot= --LogLevel debug \
    2>>"$work/server.err" >/dev/null &
  server=$!
  for _ in $(seq 300); do
    curl -fsS --max-time 2 -o /dev/null http://127.0.0.1:8042/api/roa/json 2>/dev/null && return 0
    kill -0 "$server" 2>/dev/null || fail "morvane ended"
    sleep 0.1
  done
  fail "morvane did not answer"
}

etc=$work/etc
mkdir "$etc"
cat >"$etc/bird.conf" <<CONF
router id 192.0.2.1;
roa4 table kyvo_roa4;
roa6 table kyvo_roa6;
protocol static kyvo_static4 {
  roa4 { table kyvo_roa4; };
  include "$etc/kyvo-roa4.conf";
}
protocol static kyvo_static6 {
  roa6 { table kyvo_roa6; };
  include "$etc/kyvo-roa6.conf";
}
CONF
: >"$etc/kyvo-roa4.conf"
: >"$etc/kyvo-roa6.conf"
bird -c "$etc/bird.conf" -s "$work/bird.ctl" -P "$work/bird.pid"

export KYVO_ROA_API=http://127.0.0.1:8042/api/roa/bird/2 KYVO_ROA_DIR=$etc BIRD_CTL=$work/bird.ctl
roa4() { birdc -s "$work/bird.ctl" show route table kyvo_roa4; }
not_modified() { grep -c 'msg="HTTP Not Modified"' "$work/server.err" || true; }

start_server
"$work/kyvo-roa-update" || fail "first run"
roa4 | grep -q '^172.20.0.0/24-29 AS4242420001' || fail "BIRD lacks the tables after the first run"
[[ -s $etc/kyvo-roa4.conf.etag && -s $etc/kyvo-roa6.conf.etag ]] || fail "no ETags saved"
cp -p "$etc/kyvo-roa4.conf" "$work/first4"

before=$(not_modified)
"$work/kyvo-roa-update" || fail "second run"
[[ $(not_modified) -eq $((before + 2)) ]] || fail "the second run's fetches were not answered 304"
cmp -s "$etc/kyvo-roa4.conf" "$work/first4" || fail "the second run changed a table"
ls "$etc" | grep -Eq '\.(new|old)$' && fail "files left behind: $(ls "$etc")"

# A new commit, and a reload that fails: the old tables and ETags stay, so the next run retries.
printf 'route:              172.20.8.0/24\norigin:             AS4242420008\nmax-length:         26\n' \
  >"$work/registry/data/route/172.20.8.0_24"
git_ add -A
git_ commit -q -m "one more route"
stop_child "$server"
server=
start_server
cp -p "$etc/kyvo-roa4.conf.etag" "$work/etag4"
if BIRD_CTL=$work/no-such.ctl "$work/kyvo-roa-update" 2>"$work/failed.err"; then
  fail "a failed birdc configure went unnoticed"
fi
grep -q 'configure failed' "$work/failed.err" || fail "no message for the failed reload: $(cat "$work/failed.err")"
cmp -s "$etc/kyvo-roa4.conf" "$work/first4" || fail "the failed run left the new table in place"
cmp -s "$etc/kyvo-roa4.conf.etag" "$work/etag4" || fail "the failed run advanced the ETag"
ls "$etc" | grep -Eq '\.(new|old)$' && fail "files left behind: $(ls "$etc")"

"$work/kyvo-roa-update" || fail "run after the failed one"
roa4 | grep -q '^172.20.8.0/24-26 AS4242420008' || fail "BIRD lacks the new commit's entry: $(roa4)"
echo "README reload script: loads, 304 when unchanged, puts the tables back on a failed reload, retries"
