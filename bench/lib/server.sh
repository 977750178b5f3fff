# Sourced by the benchmark scripts: a generated registry, a private work directory, and
# morvane started on a free loopback port and stopped again on exit.
#
#   bench_wrk_args [BINARY] [OBJECTS]
#                                   the arguments of the *_wrk.sh scripts: sets $binary
#                                   (default build/morvane), $objects (default $default_objects,
#                                   or 100000) and $reg
#   bench_rps URL [WRK OPTIONS...]  prints the requests/s of wrk with $wrk_args on URL
#   $wrk_args                       the load every throughput figure is measured with:
#                                   WRK_ARGS, default "-t2 -c32 -d5s"
#   bench_registry OBJECTS          sets $reg: a git registry of OBJECTS objects, made once
#                                   under $BENCHDATA (default /work/benchdata)
#   bench_history_registry OBJECTS COMMITS
#                                   sets $src: a git registry of OBJECTS objects with a history
#                                   of COMMITS commits of small changes, made once under
#                                   $BENCHDATA
#   start_morvane BINARY [ARGS...]  starts BINARY on $reg; sets $port, $base, $pid; $work holds
#                                   its log (morvane.log) and is removed on exit
#   wait_for URL                    waits (up to a minute) until URL answers; on failure shows
#                                   the server's log and exits
#   start_pinned_morvane            starts $binary as start_morvane does, pinned to every core
#                                   but the first two, which $client_cpus names for wrk; sets
#                                   $server_cpus and $server_cores too
#   start_nginx_files               nginx on those cores serving $work/www on a free loopback
#                                   port ($nport, $nginx_pid): one worker per core, sendfile,
#                                   tcp_nopush, gzip_static, no access log; stopped on exit

bench_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
repo=$bench_repo
work=$(mktemp -d)
pid=
wrk_args=${WRK_ARGS:--t2 -c32 -d5s}

bench_cleanup() {
  if [[ -n $pid ]]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap bench_cleanup EXIT

bench_registry() {
  reg=${BENCHDATA:-/work/benchdata}/registry-$1
  if [[ ! -d $reg/.git ]]; then
    "$bench_repo/../shared/tools/gen-registry" "$reg" --objects "$1" --git --force >/dev/null
  fi
}

bench_history_registry() {
  src=${BENCHDATA:-/work/benchdata}/history-$1-$2
  if [[ ! -d $src/.git ]]; then
    "$bench_repo/../shared/tools/gen-registry" "$src" --objects "$1" --git --history "$2" \
      --force >/dev/null
  fi
}

bench_wrk_args() {
  binary=${1:-$repo/build/morvane}
  objects=${2:-${default_objects:-100000}}
  bench_registry "$objects"
}

bench_rps() {
  local url=$1
  shift
  # shellcheck disable=SC2086 # the arguments are words
  wrk $wrk_args "$@" "$url" | awk '/^Requests\/sec:/ { print $2 }'
}

start_morvane() {
  local binary=$1
  shift
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  base=http://127.0.0.1:$port
  "$binary" --RegDir "$reg" --BindAddress "127.0.0.1:$port" --StaticRoot= --AutoPull=false "$@" \
    2>"$work/morvane.log" >/dev/null &
  pid=$!
}

wait_for() {
  for _ in $(seq 600); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "morvane did not answer $1" >&2
  cat "$work/morvane.log" >&2
  exit 1
}

start_pinned_morvane() {
  local cores
  cores=$(nproc)
  (( cores >= 4 )) || { echo "needs at least 4 cores" >&2; exit 2; }
  client_cpus=0-1
  server_cpus=2-$((cores - 1))
  server_cores=$((cores - 2))
  printf '#!/bin/sh\nexec taskset -c %s %q "$@"\n' "$server_cpus" "$binary" >"$work/pinned"
  chmod +x "$work/pinned"
  start_morvane "$work/pinned" "$@"
}

start_nginx_files() {
  mkdir -p "$work/logs"
  chmod 0755 "$work" "$work/www"
  nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
worker_processes $server_cores;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  gzip_static on;
  keepalive_requests 1000000;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nport;
    location / { types { } default_type application/octet-stream; root $work/www; }
  }
}
CONF
  taskset -c "$server_cpus" "${NGINX:-/usr/sbin/nginx}" -c "$work/nginx.conf" &
  nginx_pid=$!
  trap 'kill $nginx_pid 2>/dev/null || true; bench_cleanup' EXIT
  local name
  name=$(ls "$work/www" | head -1)
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nport/$name" && return 0; sleep 0.05; done
  echo "nginx did not answer" >&2
  cat "$work/logs/error.log" >&2
  exit 1
}
