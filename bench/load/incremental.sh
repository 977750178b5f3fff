#!/bin/bash
# A reload after a small commit, full against incremental: for a commit of one object file and
# one of 1,000, the time from SIGHUP until /api/registry/.meta and /api/status both name the new
# commit (the sets of one load are published in one moment), the CPU time the process spent on
# the reload, and its peak resident size during the reload beside its steady size before it.
#
#   bench/load/incremental.sh MORVANE WORKING_COPY
#
# WORKING_COPY is a git registry made for this run (a copy of one made by gen-registry with
# --git): the script commits into it, appending an "x-bench:" line to the changed files. The
# server runs twice on it, without and with --IncrementalReload. Only loopback is used, on a
# port the kernel hands out.
set -eu
morvane=$1 repo=$(realpath "$2")
git=(git -C "$repo" -c user.name=bench -c user.email=bench@localhost)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
status() { curl -s --max-time 5 "http://127.0.0.1:$port/api/status" || true; }
kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }  # clock ticks
wait_loaded() {  # until the status names commit $1 as loaded, at most 900 s
  local deadline=$(( $(date +%s) + 900 ))
  until status | grep -q "\"registry\":{\"commit\":\"$1\""; do
    if [ "$(date +%s)" -gt "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "no answer" >&2; kill -KILL "$pid" 2>/dev/null || true; exit 1
    fi
    sleep 0.05
  done
}

# Appends a line to $1 object files spread over the data directory (not the schema) and commits.
commit_files() {
  "${git[@]}" ls-files -z data | python3 -c '
import sys
n, repo, tag = int(sys.argv[1]), sys.argv[2], sys.argv[3]
files = [f for f in sys.stdin.buffer.read().decode().split("\0")
         if f.count("/") == 2 and not f.startswith("data/schema/")]
step = max(1, len(files) // n)
for f in files[::step][:n]:
    with open(repo + "/" + f, "a") as out:
        out.write("x-bench:            %s\n" % tag)
' "$1" "$repo" "$2"
  "${git[@]}" commit -qam "bench: $1 files"
}

# Sends SIGHUP and polls both endpoints on one kept-alive connection each until they name the
# commit $1; prints the milliseconds from the signal.
hup_and_poll() {
  python3 - "$pid" "$port" "$1" <<'EOF'
import http.client, os, signal, sys, time
pid, port, commit = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = {p: http.client.HTTPConnection("127.0.0.1", port, timeout=30)
         for p in ("/api/registry/.meta", "/api/status")}
start = time.monotonic()
os.kill(pid, signal.SIGHUP)
pending = set(conns)
while pending and time.monotonic() - start < 900:
    for p in list(pending):
        conns[p].request("GET", p)
        if commit.encode() in conns[p].getresponse().read():
            pending.discard(p)
print("%.1f" % ((time.monotonic() - start) * 1e3))
EOF
}

for mode in full incremental; do
  extra=()
  [ "$mode" = incremental ] && extra=(--IncrementalReload)
  "$morvane" --RegDir "$repo" --BindAddress "127.0.0.1:$port" --StaticRoot= --AutoPull=false \
    --LogLevel=warn "${extra[@]}" 2>/dev/null &
  pid=$!
  wait_loaded "$("${git[@]}" rev-parse HEAD)"
  sleep 3
  for files in 1 1000; do
    commit_files "$files" "$mode-$files"
    commit=$("${git[@]}" rev-parse HEAD)
    steady=$(kib VmRSS)
    echo 5 > "/proc/$pid/clear_refs"  # the peak from here on
    before=$(cpu)
    ms=$(hup_and_poll "$commit")
    sleep 2  # the replaced sets are released just after publication
    ticks=$(( $(cpu) - before ))
    awk -v m="$mode" -v f="$files" -v ms="$ms" -v t="$ticks" -v hz="$(getconf CLK_TCK)" \
      -v s="$steady" -v p="$(kib VmHWM)" 'BEGIN {
        printf "%-11s %4d files: visible after %8.1f ms, CPU %6.2f s, steady %7.0f MiB, peak %7.0f MiB (%.2fx)\n",
          m, f, ms, t / hz, s / 1024, p / 1024, p / s }'
    # The status's own timings of the reload: the registry, and each derived set (side by side).
    status | grep -o '"derived_seconds":{[^}]*}\|"load_seconds":[0-9.]*' | tr '\n' ' '
    echo
  done
  kill -INT "$pid"
  wait "$pid" || true
done
