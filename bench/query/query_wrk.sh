#!/usr/bin/env bash
# Figures of the registry API on a generated registry (not a test):
#  - requests/s of one object and of the type counts, beside nginx serving the same bytes
#    (bench/lib/compare.sh, wrk -t2 -c32 -d5s);
#  - median latency of a search through every registry path and of a search through every
#    attribute value, beside find and grep over the same data directory (hyperfine, warm
#    page cache), and the server-side median of both with one wrk connection.
#
# Usage: bench/query/query_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default build/morvane
#   OBJECTS         default 100000; the registry is generated once under $BENCHDATA
#                   (default /work/benchdata)
# Needs wrk, hyperfine, nginx, curl, python3 and the generator in ../shared/tools.
set -euo pipefail

source "$(dirname "$0")/../lib/server.sh"
bench_wrk_args "$@"

start_morvane "$binary"
wait_for "$base/api/registry/.meta"

echo "== throughput ($(nproc) cores)"
curl -sf -o "$work/object.json" "$base/api/registry/aut-num/AS4242420001"
curl -sf -o "$work/types.json" "$base/api/registry/"
"$repo/bench/lib/compare.sh" "$base/api/registry/aut-num/AS4242420001" "$work/object.json" \
  application/json "one object"
"$repo/bench/lib/compare.sh" "$base/api/registry/" "$work/types.json" application/json "type counts"

path_q="$base/api/registry/*/*4242420001"
value_q="$base/api/registry/*/*/*/*4242420001"
# The first request of a registry makes its object lists; the figures are of the requests after.
curl -sf -o /dev/null "$path_q"

echo "== latency (median of hyperfine runs, page cache warm)"
cd "$reg"
hyperfine -N --warmup 5 --runs 50 --export-json "$work/h.json" \
  "curl -sf -o /dev/null $base/api/registry/.meta" \
  "curl -sf -o /dev/null $path_q" \
  "find data -path *4242420001*" \
  "curl -sf -o /dev/null $value_q" \
  "grep -r -i 4242420001 data" >/dev/null
python3 - "$work/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base, *med = [x["median"] * 1000 for x in r]
names = ["path search (curl)", "find -path", "value search (curl)", "grep -r -i"]
print(f"  {'curl of .meta':22s} {base:8.2f} ms  (the client's own start and exit)")
for n, m in zip(names, med):
    print(f"  {n:22s} {m:8.2f} ms")
print(f"  path search / find   {med[0] / med[1]:.3f}   less the client's own time {(med[0] - base) / med[1]:.3f}")
print(f"  value search / grep  {med[2] / med[3]:.3f}   less the client's own time {(med[2] - base) / med[3]:.3f}")
PY

echo "== server-side latency (wrk -t1 -c1 -d5s, 50th percentile)"
for q in "$path_q" "$value_q"; do
  printf '  %-52s %s\n' "${q#"$base"}" "$(wrk -t1 -c1 -d5s --latency "$q" | awk '$1 == "50%" { print $2 }')"
done
