#!/bin/bash
# First-load figures of the real binary on one registry: the time from process start to the
# first HTTP answer, the resident memory then, beside the floor (reading every object file
# once) and the size of the data directory.
#
#   bench/load/first_answer.sh MORVANE LOAD_BENCH REGDIR [RUNS]
#
# MORVANE is the built server, LOAD_BENCH the load_load_bench program (for the floor), REGDIR a
# registry made by gen-registry. Every run starts from a warm page cache (the floor runs
# first). Only loopback is used, on a port the kernel hands out.
set -eu
morvane=$1 bench=$2 reg=$3 runs=${4:-3}
data=$reg/data

sum=$(find "$data" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
du_b=$(du -sb "$data" | cut -f1)
du_k=$(du -sk "$data" | cut -f1)
files=$(find "$data" -mindepth 2 -type f | wc -l)
echo "data: $files object files, $sum bytes in files, du -sb $du_b, du -sk ${du_k} KiB"

"$bench" "$data" floor >/dev/null  # warm the cache
for i in $(seq "$runs"); do "$bench" "$data" floor; done
for i in $(seq "$runs"); do "$bench" "$data" load; done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

for i in $(seq "$runs"); do
  port=$(free_port)
  start=$(date +%s.%N)
  "$morvane" --RegDir "$reg" --BindAddress "127.0.0.1:$port" --StaticRoot= --AutoPull=false \
    --LogLevel=error 2>/dev/null &
  pid=$!
  deadline=$(( $(date +%s) + 600 ))
  until curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/api/registry/"; do
    if [ "$(date +%s)" -gt "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "no answer" >&2; kill -KILL "$pid" 2>/dev/null || true; exit 1
    fi
    sleep 0.005
  done
  end=$(date +%s.%N)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill -INT "$pid"
  wait "$pid" || true
  awk -v s="$start" -v e="$end" -v r="$rss" -v d="$sum" \
    'BEGIN {printf "server: first answer after %.3f s; resident %d KiB = %.2f x data + %.1f MB over 3x; %.1f MB under 2 x data + 30 MB\n", e - s, r, r * 1024 / d, (r * 1024 - 3 * d) / 1e6, (2 * d + 30e6 - r * 1024) / 1e6}'
done
