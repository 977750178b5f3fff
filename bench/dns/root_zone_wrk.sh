#!/usr/bin/env bash
# Requests per second of /api/dns/root-zone (JSON and ?format=bind) on a generated registry,
# beside nginx serving the same bytes with the same content types. Not a test.
#
# Usage: bench/dns/root_zone_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default build/morvane
#   OBJECTS         default 100000; the registry is generated once under /work/benchdata
# Needs wrk, nginx, python3 and the generator in ../shared/tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
binary=${1:-$repo/build/morvane}
objects=${2:-100000}
data=${BENCHDATA:-/work/benchdata}
gen=$repo/../shared/tools/gen-registry
wrkargs=(-t2 -c32 -d5s)

reg=$data/registry-$objects
if [[ ! -d $reg/.git ]]; then
  "$gen" "$reg" --objects "$objects" --git --force >/dev/null
fi

work=$(mktemp -d)
mpid=
npid=
cleanup() {
  [[ -n $mpid ]] && kill -INT "$mpid" 2>/dev/null && wait "$mpid" 2>/dev/null
  [[ -n $npid ]] && kill -QUIT "$npid" 2>/dev/null && wait "$npid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
waitfor() {  # URL: waits up to 60 s for an answer
  for _ in $(seq 600); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

mport=$(freeport)
"$binary" --RegDir "$reg" --BindAddress "127.0.0.1:$mport" --StaticRoot= --AutoPull=false \
  2>"$work/morvane.log" >/dev/null &
mpid=$!
waitfor "http://127.0.0.1:$mport/api/dns/root-zone"

# nginx gets the very bytes morvane serves.
mkdir -p "$work/www/api/dns" "$work/nginx"
curl -sf -o "$work/www/api/dns/root-zone.json" "http://127.0.0.1:$mport/api/dns/root-zone"
curl -sf -o "$work/www/api/dns/root-zone.bind" "http://127.0.0.1:$mport/api/dns/root-zone?format=bind"
nport=$(freeport)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location = /api/dns/root-zone {
      add_header Access-Control-Allow-Origin "*";
      default_type application/json;
      if (\$arg_format = bind) { rewrite ^ /api/dns/root-zone.bind last; }
      rewrite ^ /api/dns/root-zone.json last;
    }
    location = /api/dns/root-zone.json { default_type application/json; add_header Access-Control-Allow-Origin "*"; }
    location = /api/dns/root-zone.bind { default_type text/plain; add_header Access-Control-Allow-Origin "*"; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>>"$work/nginx/error.log" &
npid=$!
waitfor "http://127.0.0.1:$nport/api/dns/root-zone"

for q in "" "?format=bind"; do
  a=$(curl -sf "http://127.0.0.1:$mport/api/dns/root-zone$q" | sha256sum)
  b=$(curl -sf "http://127.0.0.1:$nport/api/dns/root-zone$q" | sha256sum)
  [[ $a == "$b" ]] || { echo "nginx serves other bytes for '$q'" >&2; exit 1; }
done

rps() { wrk "${wrkargs[@]}" "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "cores: $(nproc); registry: $objects objects; wrk ${wrkargs[*]}"
echo "zone: $(wc -c <"$work/www/api/dns/root-zone.json") bytes JSON, $(wc -c <"$work/www/api/dns/root-zone.bind") bytes BIND"
printf '%-34s %12s %12s %7s\n' target morvane nginx ratio
for q in "" "?format=bind"; do
  m=$(rps "http://127.0.0.1:$mport/api/dns/root-zone$q")
  n=$(rps "http://127.0.0.1:$nport/api/dns/root-zone$q")
  printf '%-34s %12s %12s %7.2f\n' "/api/dns/root-zone$q" "$m" "$n" "$(echo "$m / $n" | bc -l)"
done
