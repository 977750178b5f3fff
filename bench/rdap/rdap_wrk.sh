#!/usr/bin/env bash
# Requests per second, p99 latency and server CPU per answer of RDAP ip/ and autnum/ on a
# generated registry: one fixed object, and 1,000 objects of the registry taken in random order
# (a Lua script picks each request's path), plain and gzip. CPU is the server process's user
# and system time (/proc/PID/stat) over the run, divided by the requests wrk completed. Not a
# test.
#
# Usage: bench/rdap/rdap_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   defaults build/morvane and 100000 objects (generated once under $BENCHDATA)
# Environment: WRK_ARGS (default "-t2 -c32 -d5s").
# Needs wrk, curl, python3 and the generator in ../shared/tools.
set -euo pipefail

source "$(dirname "$0")/../lib/server.sh"
bench_wrk_args "$@"

start_morvane "$binary"
wait_for "$base/rdap/help"
ticks=$(getconf CLK_TCK)

# The paths of 1,000 address objects (their first address) and 1,000 aut-num objects.
find "$reg/data/inetnum" "$reg/data/inet6num" -type f -printf '%f\n' | sort | awk 'NR <= 1000' |
  sed 's|_.*||; s|^|/rdap/ip/|' >"$work/ip.txt"
find "$reg/data/aut-num" -type f -printf '%f\n' | sort | awk 'NR <= 1000' |
  sed 's|^AS|/rdap/autnum/|' >"$work/autnum.txt"
cat >"$work/paths.lua" <<'LUA'
local paths = {}
for line in io.lines(os.getenv("PATHS")) do paths[#paths + 1] = line end
request = function() return wrk.format("GET", paths[math.random(#paths)]) end
LUA

cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

measure() {  # LABEL HEADER PATHS-FILE|PATH
  local before after out requests
  before=$(cpu)
  # shellcheck disable=SC2086 # the arguments are words
  if [[ -f $3 ]]; then
    out=$(PATHS=$3 wrk $wrk_args --latency -s "$work/paths.lua" -H "$2" "$base")
  else
    out=$(wrk $wrk_args --latency -H "$2" "$base$3")
  fi
  after=$(cpu)
  requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
  WRK_OUT=$out python3 - "$1" "$2" "$requests" "$before" "$after" "$ticks" <<'PY'
import os, re, sys
label, header, requests, before, after, ticks = sys.argv[1:]
text = os.environ["WRK_OUT"]
rps = float(re.search(r"Requests/sec:\s*([\d.]+)", text).group(1))
p99 = re.search(r"^\s*99%\s+(\S+)", text, re.M).group(1)
non2xx = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", text)
cpu_us = (int(after) - int(before)) / int(ticks) * 1e6 / max(int(requests), 1)
coding = "gzip " if "gzip" in header else "plain"
bad = f"  ({non2xx.group(1)} not 200)" if non2xx else ""
print(f"{label:44} {coding} {rps:9.0f} req/s  p99 {p99:>8}  {cpu_us:7.1f} us CPU/answer{bad}")
PY
}

one_ip=$(sed -n 500p "$work/ip.txt")
one_as=$(sed -n 500p "$work/autnum.txt")
echo "$one_ip: $(curl -fsS "$base$one_ip" | wc -c) bytes; $one_as: $(curl -fsS "$base$one_as" | wc -c) bytes"
for header in "Accept-Encoding: identity" "Accept-Encoding: gzip"; do
  measure "$one_ip" "$header" "$one_ip"
  measure "ip/ of 1,000 objects" "$header" "$work/ip.txt"
  measure "$one_as" "$header" "$one_as"
  measure "autnum/ of 1,000 objects" "$header" "$work/autnum.txt"
done
