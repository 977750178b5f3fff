#!/usr/bin/env bash
# Requests per second and server CPU per answer of each ROA format beside the BIRD table, on the
# same generated registry and load: plain and gzip, whole answers and filtered ones. CPU is the
# server process's user and system time (/proc/PID/stat) over the run, divided by the requests
# wrk completed. Not a test.
#
# Usage: bench/roa/formats_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   defaults build/morvane and 100000 objects (generated once under $BENCHDATA)
# Environment: WRK_ARGS (default "-t2 -c32 -d5s").
# Needs wrk, curl, python3 and the generator in ../shared/tools.
set -euo pipefail

source "$(dirname "$0")/../lib/server.sh"
bench_wrk_args "$@"
wrk_args=${WRK_ARGS:--t2 -c32 -d5s}

start_morvane "$binary"
api=$base/api/roa
wait_for "$api/filter/4"
asn=$(curl -fsS "$api/csv" | sed -n 2p | cut -d, -f1)
prefix=$(curl -fsS "$api/csv" | sed -n 2p | cut -d, -f2 | sed 's|\.[0-9]*\.[0-9]*/.*|.0.0/16|')
ticks=$(getconf CLK_TCK)

cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

measure() {  # PATH HEADER
  local before after out requests
  before=$(cpu)
  out=$(wrk $wrk_args -H "$2" "$api$1")
  after=$(cpu)
  requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
  WRK_OUT=$out python3 - "$1" "$2" "$requests" "$before" "$after" "$ticks" <<'PY'
import os, re, sys
path, header, requests, before, after, ticks = sys.argv[1:]
text = os.environ["WRK_OUT"]
rps = float(re.search(r"Requests/sec:\s*([\d.]+)", text).group(1))
cpu_us = (int(after) - int(before)) / int(ticks) * 1e6 / max(int(requests), 1)
coding = "gzip " if "gzip" in header else "plain"
print(f"{path:52} {coding} {rps:10.0f} req/s {cpu_us:9.1f} us CPU/answer")
PY
}

for path in /bird/2/4 /bird/2/46 /json /openbgpd /csv /rpki-client.json /slurm; do
  echo "$path: $(curl -fsS "$api$path" | wc -c) bytes, $(curl -fsS -H 'Accept-Encoding: gzip' "$api$path" | wc -c) gzip"
done
for header in "Accept-Encoding: identity" "Accept-Encoding: gzip"; do
  for path in /bird/2/46 /openbgpd /csv /rpki-client.json /slurm \
    "/csv?asn=$asn" "/rpki-client.json?asn=$asn" "/bird/2/46?asn=$asn" \
    "/csv?prefix=$prefix&more-specifics"; do
    measure "$path" "$header"
  done
done
