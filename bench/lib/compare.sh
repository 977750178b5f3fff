#!/usr/bin/env bash
# Compares morvane with nginx serving the same bytes: wrk against both, requests/s and ratio.
#
#   bench/lib/compare.sh URL FILE CONTENT-TYPE [LABEL]
#
# URL is a morvane address on loopback; FILE holds the bytes that URL answers; nginx serves a
# copy of FILE with CONTENT-TYPE from a private configuration on a free loopback port.
# Environment: WRK_ARGS (default "-t2 -c32 -d5s"), NGINX (default: nginx on PATH or /usr/sbin).
set -euo pipefail

if [[ $# -lt 3 ]]; then
  echo "usage: $0 URL FILE CONTENT-TYPE [LABEL]" >&2
  exit 2
fi
url=$1 file=$2 ctype=$3 label=${4:-$(basename "$file")}
wrk_args=${WRK_ARGS:--t2 -c32 -d5s}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

case "$url" in
  http://127.*|http://\[::1\]*|http://localhost*) ;;
  *) echo "compare.sh: only loopback URLs are measured: $url" >&2; exit 2 ;;
esac

tmp=$(mktemp -d)
# nginx started as root serves as an unprivileged worker user, which must reach the copy.
chmod 0755 "$tmp"
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/www" "$tmp/logs"
cp "$file" "$tmp/www/file"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location = /file {
      types { }
      default_type "$ctype";
      root $tmp/www;
    }
  }
}
CONF
"$nginx" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
nginx_pid=$!

# Wait (bounded) until nginx answers with the expected bytes.
ok=
for _ in $(seq 1 100); do
  if curl -fsS -o "$tmp/check" "http://127.0.0.1:$port/file" 2>/dev/null; then ok=1; break; fi
  sleep 0.05
done
[[ -n $ok ]] || { echo "compare.sh: nginx did not start" >&2; cat "$tmp/logs/error.log" >&2; exit 1; }
cmp -s "$tmp/check" "$file" || { echo "compare.sh: nginx answers other bytes" >&2; exit 1; }
curl -fsS -o "$tmp/mine" "$url" || { echo "compare.sh: $url does not answer" >&2; exit 1; }
cmp -s "$tmp/mine" "$file" || { echo "compare.sh: $url answers other bytes than $file" >&2; exit 1; }

rps() {
  # shellcheck disable=SC2086
  wrk $wrk_args "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
mine=$(rps "$url")
theirs=$(rps "http://127.0.0.1:$port/file")
ratio=$(awk -v a="$mine" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
printf '%-28s morvane %10.0f req/s   nginx %10.0f req/s   ratio %s   (%s, %s cores)\n' \
  "$label" "$mine" "$theirs" "$ratio" "$wrk_args" "$(nproc)"
