#!/bin/bash
# Resident memory of the real binary across one reload: after the first load, the peak while the
# reload builds a second registry and its derived sets beside the first, and after the reload.
#
#   bench/load/reload_peak.sh MORVANE DATA_DIR
#
# DATA_DIR is the data directory of a registry made by gen-registry (no git working copy is
# needed): a throw-away git repository beside it, whose data/ holds hard links to its files (the
# server follows no link out of its working copy), gets an empty commit, and SIGHUP makes the
# server load that commit. Only loopback is used, on a port the kernel hands
# out.
set -eu
morvane=$1 data=$(realpath "$2")
sum=$(find "$data" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
repo=$(mktemp -d "$(dirname "$data")/reload-peak.XXXXXX")
trap 'rm -rf "$repo"' EXIT
cp -al "$data" "$repo/data"
git -C "$repo" init -q
git -C "$repo" -c user.name=bench -c user.email=bench@localhost commit -q --allow-empty -m first

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$morvane" --RegDir "$repo" --BindAddress "127.0.0.1:$port" --StaticRoot= --AutoPull=false \
  --LogLevel=error 2>/dev/null &
pid=$!
# The status names a commit once its load has ended, derived sets included.
status() { curl -s --max-time 5 "http://127.0.0.1:$port/api/status" || true; }
kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
wait_for() {  # until the status names commit $1 as loaded, at most 600 s
  local deadline=$(( $(date +%s) + 600 ))
  until status | grep -q "\"registry\":{\"commit\":\"$1\""; do
    if [ "$(date +%s)" -gt "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "no answer" >&2; kill -KILL "$pid" 2>/dev/null || true; exit 1
    fi
    sleep 0.05
  done
}
report() {
  awk -v what="$1" -v r="$2" -v d="$sum" \
    'BEGIN {printf "%s: %d KiB = %.2f x data (%d bytes in files)\n", what, r, r * 1024 / d, d}'
}

wait_for "$(git -C "$repo" rev-parse HEAD)"
sleep 3
report "3 s after the first load, resident" "$(kib VmRSS)"
report "first load, peak" "$(kib VmHWM)"
git -C "$repo" -c user.name=bench -c user.email=bench@localhost commit -q --allow-empty -m second
kill -HUP "$pid"
wait_for "$(git -C "$repo" rev-parse HEAD)"
report "reload, peak" "$(kib VmHWM)"
report "when the status names the reloaded commit, resident" "$(kib VmRSS)"
sleep 3  # the replaced sets are released and their memory handed back just after publication
report "3 s after the reload, resident" "$(kib VmRSS)"
status | grep -o '"load_seconds":[0-9.]*\|"derived_seconds":{[^}]*}\|"total_seconds":[0-9.]*' | tr '\n' ' '
echo
kill -INT "$pid"
wait "$pid" || true
