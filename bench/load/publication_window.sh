#!/bin/bash
# The mixed window of the real binary across reloads, seen from outside: load_window_bench polls
# every kind of endpoint as fast as it can (registry API, ROA JSON and BIRD, root zone, look-up,
# /api/whois, RDAP, /api/status, the whois listener and the RTR cache) while the working copy moves
# to one new commit after another and SIGHUP reloads each; per reload it prints how long the
# endpoints served different loads.
#
#   bench/load/publication_window.sh MORVANE WINDOW_BENCH [OBJECTS] [RELOADS]
#
# MORVANE is the built server, WINDOW_BENCH the load_window_bench program. The registry of
# OBJECTS objects (default 100000) is generated once under $BENCHDATA (default /work/benchdata)
# and copied once to a working copy of its own ($BENCHDATA/window-OBJECTS), where every commit
# moves one route to another origin and edits the remarks of AS4242420001. Only loopback is
# used, on ports the kernel hands out.
set -eu
morvane=$(realpath "$1") bench=$(realpath "$2") objects=${3:-100000} reloads=${4:-5}
source "$(dirname "$0")/../lib/server.sh"
bench_registry "$objects"
copy=${BENCHDATA:-/work/benchdata}/window-$objects
if [[ ! -d $copy/.git ]]; then
  rm -rf "$copy"
  git clone -q "$reg" "$copy"
fi
git_copy() { git -C "$copy" -c user.name=bench -c user.email=bench@localhost "$@"; }
# A route the ROA set and the RTR cache take.
route=$(cd "$copy/data/route" && ls | grep -E '^10\.[0-9]+\.[0-9]+\.0_2[0-8]$' | head -1)

"$morvane" --RegDir "$copy" --BindAddress 127.0.0.1:0 --StaticRoot= --AutoPull=false \
  --WhoisAddress 127.0.0.1:0 --RTRAddress 127.0.0.1:0 2>"$work/morvane.log" &
pid=$!
port_of() {  # the port a listener named in the log entry $1 took
  local deadline=$(( $(date +%s) + 600 ))
  until grep -q "msg=\"$1\"" "$work/morvane.log"; do
    if [ "$(date +%s)" -gt "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
      cat "$work/morvane.log" >&2; exit 1
    fi
    sleep 0.1
  done
  grep "msg=\"$1\"" "$work/morvane.log" | head -1 | grep -o "$2=\"\?[^ \"]*" | grep -o '[0-9]*$'
}
http=$(port_of "Server listening" address)
whois=$(port_of "whois service started" port)
rtr=$(port_of "Starting RTR server" port)
status() { curl -s --max-time 5 "http://127.0.0.1:$http/api/status" || true; }
wait_loaded() {  # until the status names commit $1, at most 600 s
  local deadline=$(( $(date +%s) + 600 ))
  until status | grep -q "\"registry\":{\"commit\":\"$1\""; do
    if [ "$(date +%s)" -gt "$deadline" ]; then echo "commit $1 not loaded" >&2; exit 1; fi
    sleep 0.05
  done
}
wait_loaded "$(git -C "$copy" rev-parse HEAD)"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $objects objects, $reloads reloads"
for n in $(seq "$reloads"); do
  # Two commits a second apart at least: the answers name their load by its commit's time.
  sleep 2
  sed -i "s/^origin: .*/origin:             AS$((4242421000 + RANDOM % 1000))/" \
    "$copy/data/route/$route"
  sed -i '/^remarks: *window /d' "$copy/data/aut-num/AS4242420001"
  echo "remarks:            window $n $RANDOM" >>"$copy/data/aut-num/AS4242420001"
  git_copy commit -q -a -m "window $n"
  kill -HUP "$pid"
  wait_loaded "$(git -C "$copy" rev-parse HEAD)"
  sleep 1
done | "$bench" "$http" "$whois" "$rtr"
echo "publications of each load, from the first to the last (the log's published_us):" \
  "$(grep -o 'published_us=[0-9]*' "$work/morvane.log" | cut -d= -f2 | tr '\n' ' ')"
grep -o 'msg="Registry loaded".*' "$work/morvane.log" | tail -1
