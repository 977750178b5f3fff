#!/usr/bin/env bash
# The RTR cache beside StayRTR on a generated registry, both serving the same router-accepted
# set (StayRTR from a JSON file of it), inside a private network namespace:
#   1. 1,000 concurrent clients each complete a Reset Query: time to the last End of Data;
#   2. memory per connected idle client: resident size with 1,000 sessions open (after their
#      Reset Query) minus the size before (after one Reset Query), divided by 1,000, each in a
#      fresh process;
#   3. a change of one entry: time from the end of the compilation to the last of 1,000
#      clients' End of Data after Serial Notify. For morvane the change is a new commit loaded
#      on SIGHUP, and the figure is the cache's build time after the compilation ("elapsed" of
#      "RTR serial updated") plus first notify to last End of Data. For
#      StayRTR it is from the moment its JSON file is replaced (polled every second) to the last
#      End of Data, and its first notify to last End of Data on its own.
# Each figure is the median of three runs. Not a test.
#
# Usage: bench/rtr/rtr_bench.sh [BUILD_DIR] [OBJECTS] [CLIENTS]
#   BUILD_DIR  default build-bench: built with -DMORVANE_BENCH=ON (morvane, rtr_load_bench)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build-bench}" && pwd)
objects=${2:-100000}
clients=${3:-1000}

if [[ ${RTR_BENCH_NETNS:-} != 1 ]]; then
  RTR_BENCH_NETNS=1 exec unshare -n bash "$0" "$build" "$objects" "$clients"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

source "$repo/bench/lib/server.sh"
bench_registry "$objects"
load=$build/bench/rtr_load_bench
cp -a "$reg" "$work/reg"
reg=$work/reg
gitc() { git -C "$reg" -c user.name=bench -c user.email=bench@example.invalid "$@"; }
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; bench_cleanup' EXIT

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }  # kB
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
wait_port() { for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

reset_ms() {  # PORT
  for _ in 1 2 3; do "$load" 127.0.0.1 "$1" "$clients" reset 1 | sed -n 's/.* ms=\([0-9.]*\).*/\1/p'; done | median
}
idle_bytes() {  # PORT PID
  local before after
  "$load" 127.0.0.1 "$1" 1 reset 1 >/dev/null
  sleep 0.5
  before=$(rss "$2")
  mkfifo "$work/idle.in"
  "$load" 127.0.0.1 "$1" "$clients" idle 1 <"$work/idle.in" >"$work/idle.out" &
  local lp=$!
  exec 4>"$work/idle.in"
  for _ in $(seq 600); do grep -q 'idle ready' "$work/idle.out" && break; sleep 0.1; done
  sleep 1
  after=$(rss "$2")
  exec 4>&-
  wait "$lp" || true
  rm -f "$work/idle.in"
  echo $(((after - before) * 1024 / clients))
}

# --- morvane ------------------------------------------------------------------------------------
"$build/morvane" --RegDir "$reg" --BindAddress 127.0.0.1:8042 --StaticRoot= --AutoPull=false \
  --RTRAddress 127.0.0.1:8282 2>"$work/morvane.log" >/dev/null &
mpid=$!
pids+=($mpid)
wait_port 8282
rtrdump -connect 127.0.0.1:8282 -rtr.version 1 -file "$work/dump.json" >/dev/null 2>&1
entries=$(python3 -c "import json; print(len(json.load(open('$work/dump.json'))['roas']))")
echo "registry: $objects objects, $entries router-accepted entries; $clients clients"
m_reset=$(reset_ms 8282)
kill -INT "$mpid"; wait "$mpid" 2>/dev/null || true
# A fresh process for the memory figure, so that what the Reset runs freed does not hide it.
start_m() {
  "$build/morvane" --RegDir "$reg" --BindAddress 127.0.0.1:8042 --StaticRoot= --AutoPull=false \
    --RTRAddress 127.0.0.1:8282 2>"$work/morvane.log" >/dev/null &
  mpid=$!
  pids+=($mpid)
  wait_port 8282
}
start_m
m_idle=$(idle_bytes 8282 "$mpid")
kill -INT "$mpid"; wait "$mpid" 2>/dev/null || true

# --- StayRTR on the same set --------------------------------------------------------------------
python3 - "$work/dump.json" "$work/stay.json" <<'PY'
import json, sys, time
roas = [{"prefix": r["prefix"], "maxLength": r["maxLength"], "asn": f"AS{r['asn']}"}
        for r in json.load(open(sys.argv[1]))["roas"]]
now = int(time.time())
json.dump({"metadata": {"counts": len(roas), "generated": now, "valid": now + 86400}, "roas": roas},
          open(sys.argv[2], "w"))
PY
start_s() {
  stayrtr -cache "$work/stay.json" -checktime=false -refresh 1 -bind 127.0.0.1:8283 \
    -metrics.addr 127.0.0.1:9847 2>"$work/stayrtr.log" &
  spid=$!
  pids+=($spid)
  wait_port 8283
}
start_s
for _ in $(seq 100); do
  n=$(rtrdump -connect 127.0.0.1:8283 -rtr.version 1 -file "$work/sdump.json" >/dev/null 2>&1 &&
    python3 -c "import json; print(len(json.load(open('$work/sdump.json'))['roas']))" || echo 0)
  [[ $n -eq $entries ]] && break
  sleep 0.2
done
[[ $n -eq $entries ]] || { echo "StayRTR serves $n entries, not $entries"; exit 1; }
s_idle=$(idle_bytes 8283 "$spid")
kill "$spid"; wait "$spid" 2>/dev/null || true
start_s
s_reset=$(reset_ms 8283)
s_total=() s_notify=()
for i in 1 2 3; do
  "$load" 127.0.0.1 8283 "$clients" notify 1 >"$work/snotify.out" &
  lp=$!
  for _ in $(seq 600); do grep -q 'notify ready' "$work/snotify.out" && break; sleep 0.1; done
  python3 - "$work/stay.json" "$i" <<'PY'
import json, os, sys
d = json.load(open(sys.argv[1]))
d["roas"].append({"prefix": f"10.250.{sys.argv[2]}.0/24", "maxLength": 24, "asn": "AS4242429999"})
d["metadata"]["counts"] = len(d["roas"])
json.dump(d, open(sys.argv[1] + ".new", "w"))
PY
  t0=$(date +%s.%N)
  mv "$work/stay.json.new" "$work/stay.json"
  wait "$lp" || { cp "$work/stayrtr.log" /tmp/rtr_bench_stayrtr.log; exit 1; }
  last=$(sed -n 's/.*last_eod_unix=\([0-9.]*\).*/\1/p' "$work/snotify.out")
  s_total+=("$(python3 -c "print(round(($last - $t0) * 1000, 1))")")
  s_notify+=("$(sed -n 's/.*first_notify_to_last_eod_ms=\([0-9.]*\).*/\1/p' "$work/snotify.out")")
done
kill "$spid"; wait "$spid" 2>/dev/null || true

# --- morvane's cache moved to a new commit ------------------------------------------------------
"$build/morvane" --RegDir "$reg" --BindAddress 127.0.0.1:8042 --StaticRoot= --AutoPull=false \
  --RTRAddress 127.0.0.1:8284 2>"$work/reload.log" >/dev/null &
hpid=$!
pids+=($hpid)
wait_port 8284
m_total=() m_notify=()
for i in 1 2 3; do
  "$load" 127.0.0.1 8284 "$clients" notify 1 >"$work/mnotify.out" &
  lp=$!
  for _ in $(seq 600); do grep -q 'notify ready' "$work/mnotify.out" && break; sleep 0.1; done
  # One new route object per change: one more entry for the routers.
  printf 'route:              10.251.%d.0/24\norigin:             AS4242429999\n' "$i" \
    >"$reg/data/route/10.251.$i.0_24"
  gitc add -A
  gitc commit -qm "bench change $i"
  kill -HUP "$hpid"
  wait "$lp" || { tail -n 20 "$work/reload.log"; exit 1; }
  build_ms=$(grep 'msg="RTR serial updated"' "$work/reload.log" | tail -n 1 |
    sed -n 's/.*elapsed=\([0-9.]*\)\(ms\|µs\|s\).*/\1 \2/p' |
    awk '{v=$1; if ($2=="s") v*=1000; if ($2=="µs") v/=1000; print v}')
  n=$(sed -n 's/.*first_notify_to_last_eod_ms=\([0-9.]*\).*/\1/p' "$work/mnotify.out")
  m_notify+=("$n")
  m_total+=("$(python3 -c "print(round($build_ms + $n, 1))")")
done

s_total_m=$(printf '%s\n' "${s_total[@]}" | median)
s_notify_m=$(printf '%s\n' "${s_notify[@]}" | median)
m_total_m=$(printf '%s\n' "${m_total[@]}" | median)
m_notify_m=$(printf '%s\n' "${m_notify[@]}" | median)
printf '\n%-58s %12s %12s\n' "" morvane StayRTR
printf '%-58s %12s %12s\n' "$clients concurrent Reset Queries, to the last End of Data (ms)" "$m_reset" "$s_reset"
printf '%-58s %12s %12s\n' "memory per idle connected client (bytes)" "$m_idle" "$s_idle"
printf '%-58s %12s %12s\n' "end of compilation to the last End of Data (ms)" "$m_total_m" "$s_total_m"
printf '%-58s %12s %12s\n' "  of which first Serial Notify to the last End of Data (ms)" "$m_notify_m" "$s_notify_m"
