#!/usr/bin/env bash
# Pollers of /api/roa/json and /api/roa/bird/2/4 on a generated registry: bytes on the wire per
# poll (plain, gzip, 304), requests per second of gzip answers and of 304 answers beside nginx
# serving the same compressed bytes with gzip_static, and the memory the compressed copies of
# the prepared answers take. Not a test.
#
# Usage: bench/roa/polling_wrk.sh [MORVANE_BINARY] [OBJECTS]
#   MORVANE_BINARY  default build/morvane
#   OBJECTS         default 100000; the registry is generated once under $BENCHDATA
# Environment: WRK_ARGS (default "-t2 -c32 -d5s"), REPEAT (default 3: each rate is the median of
# that many runs, morvane and nginx in turn), NGINX. Needs wrk, nginx (with gzip_static),
# curl, python3 and the generator in ../shared/tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/bench/lib/server.sh"
bench_wrk_args "$@"
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

start_morvane "$binary"
wait_for "$base/api/roa/filter/4"

# Header and body bytes of one answer: "HEADER BODY".
wire() { curl -fsS -o /dev/null -w '%{size_header} %{size_download}' "$@"; }
rps() { bench_rps "${@: -1}" "${@:1:$#-1}"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Requests/s of morvane and nginx, run in turn $repeat times: "MINE THEIRS", the medians.
# Arguments: the morvane URL, the nginx URL, then header fields for both ("Name: value").
repeat=${REPEAT:-3}
rps_pair() {
  local url=$1 nurl=$2 m=() t=() hdr=()
  shift 2
  for f in "$@"; do hdr+=(-H "$f"); done
  for _ in $(seq "$repeat"); do
    m+=("$(rps "${hdr[@]}" "$url")")
    t+=("$(rps "${hdr[@]}" "$nurl")")
  done
  echo "$(median "${m[@]}") $(median "${t[@]}")"
}

# nginx serving FILE at /file, with FILE.gz beside it for gzip_static.
nginx_dir=$work/nginx
nginx_pid=
start_nginx() {
  mkdir -p "$nginx_dir/www" "$nginx_dir/logs"
  chmod 0755 "$work" "$nginx_dir" "$nginx_dir/www"
  nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$nginx_dir/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $nginx_dir/body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location /f/ {
      types { }
      default_type application/octet-stream;
      root $nginx_dir/www;
      gzip_static on;
      gzip_vary on;
    }
  }
}
CONF
  "$nginx" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/logs/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$nport/f/" -w '' 2>/dev/null && break
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nport/f/x" 2>/dev/null) == 404 ]] && break
    sleep 0.05
  done
}
stop_nginx() { [[ -z $nginx_pid ]] || { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }; }
trap 'stop_nginx; bench_cleanup' EXIT
start_nginx

echo "registry: $objects objects, $(nproc) cores, wrk $wrk_args, median of $repeat runs"
printf '%-20s %12s %12s %12s   %s\n' "answer" "plain" "gzip" "304" "(bytes on the wire per poll: header + body)"
for path in /api/roa/json /api/roa/bird/2/4; do
  name=$(echo "$path" | tr / _)
  url=$base$path
  curl -fsS -H 'Accept-Encoding: gzip' -D "$work/$name.h" -o "$work/$name.gz" "$url"
  grep -qi '^Content-Encoding: gzip' "$work/$name.h" || { echo "no gzip answer for $path" >&2; exit 1; }
  etag=$(sed -n 's/^ETag: *\(.*\)\r$/\1/Ip' "$work/$name.h")
  read -r ph pb <<<"$(wire "$url")"
  read -r gh gb <<<"$(wire -H 'Accept-Encoding: gzip' "$url")"
  read -r nh nb <<<"$(wire -H "If-None-Match: $etag" "$url")"
  printf '%-20s %12d %12d %12d   (gzip %.1f%% of plain)\n' "$path" $((ph + pb)) $((gh + gb)) $((nh + nb)) \
    "$(awk -v g=$((gh + gb)) -v p=$((ph + pb)) 'BEGIN { print 100 * g / p }')"
  # nginx gets the same compressed bytes; its plain file is what they decode to.
  python3 -c 'import gzip,sys; open(sys.argv[2],"wb").write(gzip.decompress(open(sys.argv[1],"rb").read()))' \
    "$work/$name.gz" "$nginx_dir/www/f$name"
  cp "$work/$name.gz" "$nginx_dir/www/f$name.gz"
  mkdir -p "$nginx_dir/www/f"
  mv "$nginx_dir/www/f$name" "$nginx_dir/www/f/$name"
  mv "$nginx_dir/www/f$name.gz" "$nginx_dir/www/f/$name.gz"
  nurl=http://127.0.0.1:$nport/f/$name
  nginx_etag=$(curl -fsS -H 'Accept-Encoding: gzip' -D - -o "$work/check.gz" "$nurl" | sed -n 's/^ETag: *\(.*\)\r$/\1/Ip')
  cmp -s "$work/check.gz" "$work/$name.gz" || { echo "nginx answers other bytes for $path" >&2; exit 1; }
  [[ $(curl -s -o /dev/null -w '%{http_code}' -H 'Accept-Encoding: gzip' -H "If-None-Match: $nginx_etag" "$nurl") == 304 ]] ||
    { echo "nginx gives no 304 for $path" >&2; exit 1; }
  for kind in gzip 304; do
    if [[ $kind == gzip ]]; then
      read -r mine theirs <<<"$(rps_pair "$url" "$nurl" 'Accept-Encoding: gzip')"
    else
      # Each server is asked with its own ETag.
      m=() t=()
      for _ in $(seq "$repeat"); do
        m+=("$(rps -H 'Accept-Encoding: gzip' -H "If-None-Match: $etag" "$url")")
        t+=("$(rps -H 'Accept-Encoding: gzip' -H "If-None-Match: $nginx_etag" "$nurl")")
      done
      mine=$(median "${m[@]}") theirs=$(median "${t[@]}")
    fi
    printf '%-20s %-5s morvane %10.0f req/s   nginx %10.0f req/s   ratio %.2f\n' "$path" "$kind" \
      "$mine" "$theirs" "$(awk -v a="$mine" -v b="$theirs" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  done
done

# For scale: the smallest 200 answer, and a registry query answer compressed per request.
mine=$(rps "$base/api/registry/.meta")
printf '%-20s %-5s morvane %10.0f req/s   (the smallest answer, for the cost of one request)\n' \
  /api/registry/.meta 200 "$mine"
q=/api/registry/aut-num
read -r ph pb <<<"$(wire "$base$q")"
read -r gh gb <<<"$(wire -H 'Accept-Encoding: gzip' "$base$q")"
plain_rps=$(rps "$base$q")
gzip_rps=$(rps -H 'Accept-Encoding: gzip' "$base$q")
printf '%-20s plain %d bytes %8.0f req/s   gzip per request %d bytes %8.0f req/s\n' "$q" \
  $((ph + pb)) "$plain_rps" $((gh + gb)) "$gzip_rps"

# The compressed copies: every prepared answer's gzip body, which is its segments and a few
# bytes of framing, beside the plain answers they stand for.
plain=0 packed=0
for path in /api/roa/json /api/roa/bird/1/4 /api/roa/bird/1/6 /api/roa/bird/2/4 /api/roa/bird/2/6 \
  /api/roa/filter/4 /api/roa/filter/6 /api/roa/filter/46 /api/dns/root-zone \
  '/api/dns/root-zone?format=bind' /api/registry/; do
  read -r _ b <<<"$(wire "$base$path")"
  read -r _ g <<<"$(wire -H 'Accept-Encoding: gzip, identity;q=0' "$base$path")"
  plain=$((plain + b)) packed=$((packed + g))
done
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
echo "compressed copies: $packed bytes beside $plain bytes of prepared answers" \
  "($(awk -v g=$packed -v r=$rss 'BEGIN { printf "%.2f", 100 * g / (r * 1024) }')% of the server's $((rss / 1024)) MiB resident)"
