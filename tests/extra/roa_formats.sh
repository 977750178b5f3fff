#!/usr/bin/env bash
# Real clients of the ROA formats beside BIRD, on the fixture registry tests/fixtures/roa, inside
# a private network namespace (loopback only):
# - OpenBGPD's `bgpd -n` accepts a bgpd.conf that includes /api/roa/openbgpd (and refuses it
#   once a line of the include is broken, so the include is read); a running bgpd loads as many
#   distinct prefixes from it as our RTR listener serves;
# - StayRTR fed from /api/roa/rpki-client.json with its staleness check on (no -checktime=false)
#   serves, read back with rtrdump, exactly the set of our RTR listener;
# - StayRTR fed an empty selection (?asn=0) and -slurm /api/roa/slurm serves the same set.
#
#   roa_formats.sh MORVANE_BINARY SOURCE_DIR
#
# Exit status 0 on success, 1 on a failure, 77 (skip) only when a client cannot be installed.
set -euo pipefail

binary=$1 src=$2
skip=77

source "$src/tests/support/clients.sh"
if [[ ${ROA_FORMATS_NETNS:-} != 1 ]]; then
  need=()
  command -v stayrtr >/dev/null || need+=(stayrtr)
  command -v bgpd >/dev/null || need+=(openbgpd)
  install_missing "${need[@]}"
  for tool in stayrtr rtrdump; do
    command -v $tool >/dev/null || { echo "SKIP: $tool (Debian package stayrtr) cannot be installed here"; exit $skip; }
  done
  enter_netns ROA_FORMATS_NETNS "$0" "$@"
fi

# --- inside the namespace: loopback only, so fixed ports cannot collide ----------------------
in_netns

reg=$tmp/registry
fixture_repo "$src/tests/fixtures/roa/data" "$reg"

api=http://127.0.0.1:8042/api/roa
"$binary" --RegDir "$reg" --BindAddress 127.0.0.1:8042 --StaticRoot= --AutoPull=false \
  --RTRAddress 127.0.0.1:8282 --LogLevel debug 2>"$tmp/server.log" &
pids+=($!)
wait_for 30 curl -fsS -m 2 -o /dev/null "$api/json" || fail "morvane does not answer"

# The set a router gets from our RTR listener, as sorted "prefix maxlen asn" lines.
dump() {  # PORT FILE
  local out=$tmp/dump-$1.json
  for _ in $(seq 100); do
    if timeout 10 rtrdump -connect "127.0.0.1:$1" -file "$out" >"$tmp/rtrdump-$1.log" 2>&1 && [[ -s $out ]]; then
      python3 -c '
import json, sys
for r in sorted((r["prefix"], r["maxLength"], str(r["asn"]).removeprefix("AS")) for r in json.load(open(sys.argv[1]))["roas"]):
    print(*r)' "$out" >"$2"
      [[ -s $2 ]] && return 0
    fi
    sleep 0.2
  done
  fail "rtrdump could not read the cache on port $1"
}
dump 8282 "$tmp/ours"
echo "our RTR listener: $(wc -l <"$tmp/ours") entries"

# --- OpenBGPD ----------------------------------------------------------------------------------
if command -v bgpd >/dev/null && command -v bgpctl >/dev/null; then
  curl -fsS -m 10 -o "$tmp/kyvo-roa.conf" "$api/openbgpd"
  cat >"$tmp/bgpd.conf" <<CONF
AS 64512
router-id 192.0.2.1
socket "$tmp/bgpd.sock"
include "$tmp/kyvo-roa.conf"
CONF
  chmod 600 "$tmp/bgpd.conf" "$tmp/kyvo-roa.conf"
  bgpd -n -f "$tmp/bgpd.conf" >"$tmp/bgpd-n.log" 2>&1 || fail "bgpd -n refused the roa-set"
  sed 's/ maxlen / maxlength /' "$tmp/kyvo-roa.conf" >"$tmp/broken.conf"
  chmod 600 "$tmp/broken.conf"
  sed "s|kyvo-roa.conf|broken.conf|" "$tmp/bgpd.conf" >"$tmp/bgpd-broken.conf"
  chmod 600 "$tmp/bgpd-broken.conf"
  ! bgpd -n -f "$tmp/bgpd-broken.conf" >"$tmp/bgpd-broken.log" 2>&1 || fail "bgpd -n did not read the include"
  echo "ok: bgpd -n accepts the roa-set of /api/roa/openbgpd"

  read -r p4 p6 < <(python3 -c "
import sys; p={l.split()[0] for l in open('$tmp/ours')}
print(sum(':' not in x for x in p), sum(':' in x for x in p))")
  mkdir -p /run/openbgpd  # its chroot, made by the service manager elsewhere
  bgpd -d -f "$tmp/bgpd.conf" >"$tmp/bgpd.log" 2>&1 &
  bgpd_pid=$!
  pids+=($bgpd_pid)
  sets_are() { bgpctl -s "$tmp/bgpd.sock" show sets | grep -Eq "^ROA +RPKI ROA +$p4 +$p6 "; }
  wait_for 20 sets_are || fail "OpenBGPD: $(bgpctl -s "$tmp/bgpd.sock" show sets 2>&1); expected $p4 and $p6 prefixes"
  echo "ok: a running bgpd loaded $p4 IPv4 and $p6 IPv6 prefixes from the roa-set, as over RTR"
  kill "$bgpd_pid"; wait "$bgpd_pid" 2>/dev/null || true
else
  echo "note: OpenBGPD (Debian package openbgpd) is not installed, not tried"
fi

# --- StayRTR from the rpki-client document, staleness check on -----------------------------------
stayrtr -cache "$api/rpki-client.json" -refresh 1 -bind 127.0.0.1:8283 \
  -metrics.addr 127.0.0.1:9847 >"$tmp/stayrtr-json.log" 2>&1 &
pids+=($!)
dump 8283 "$tmp/stayrtr-json"
diff "$tmp/ours" "$tmp/stayrtr-json" >"$tmp/diff-json.log" || fail "StayRTR (rpki-client.json) serves another set"
! grep -q "older than 24 hours" "$tmp/stayrtr-json.log" || fail "StayRTR took the document for a stale one"
echo "ok: StayRTR from /api/roa/rpki-client.json with its time check serves our RTR set"

# --- StayRTR with our SLURM assertions over an empty feed --------------------------------------
stayrtr -cache "$api/rpki-client.json?asn=0" -slurm "$api/slurm" -refresh 1 -bind 127.0.0.1:8284 \
  -metrics.addr 127.0.0.1:9848 >"$tmp/stayrtr-slurm.log" 2>&1 &
pids+=($!)
dump 8284 "$tmp/stayrtr-slurm"
diff "$tmp/ours" "$tmp/stayrtr-slurm" >"$tmp/diff-slurm.log" || fail "StayRTR (-slurm) serves another set"
echo "ok: StayRTR with -slurm /api/roa/slurm over an empty feed serves our RTR set"
