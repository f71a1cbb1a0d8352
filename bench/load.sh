#!/bin/sh
# The authorized request and the connection list under load: lighttpd on
# loopback runs bench/auth_request_cgi (the session's pages) and
# bench/connlist_cgi (the session page's connection list) for 50 signed-in
# clients, 16 requests at a time, every 10th request a connection list;
# bench/load_gen.c drives it and gives p50/p99/max and how many list pages
# got their list. Bounded: VELKLOAD_REQUESTS requests (default 20,000),
# then lighttpd is stopped by its pid and the directory removed.
#
#   bench/load.sh [BUILD]     BUILD: a tree with the bench programs
#                             (default <repository>/build-bench, as
#                             bench/run.sh builds it)
#
# VELKLOAD_SESSIONS  sessions in the store besides the 50 (default 0)
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build-bench}" && pwd)
bin=$build/bench
total=${VELKLOAD_REQUESTS:-20000}
extra=${VELKLOAD_SESSIONS:-0}
clients=50
conc=16
for p in auth_request_cgi connlist_cgi load_gen; do
  [ -x "$bin/$p" ] || { echo "load.sh: $bin/$p is missing (build the bench tree)" >&2; exit 1; }
done
command -v lighttpd >/dev/null || { echo "load.sh: lighttpd is not installed" >&2; exit 1; }

dir=$(mktemp -d /tmp/velkload.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [ -n "${VELKLOAD_KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

root=$dir/root
sess=$root/usr/velk/etc/private/session
mkdir -p "$root/etc" "$root/etc.defaults" "$root/tmp" "$root/usr/velk/bin" "$dir/www/cgi"
mkdir -m 0700 -p "$root/usr/velk/etc/private" "$sess" "$sess/current.users.access.time"
printf 'root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n' >"$root/etc/passwd"
printf 'users:x:100:\nadministrators:x:101:admin\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\nadmin:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
chmod 0600 "$root/etc/shadow"
printf 'serial="SN0042"\n' >"$root/usr/velk/etc/device.conf"
# The store: the extra sessions first (other clients), then the 50.
awk -v extra="$extra" -v clients="$clients" -v ids="$dir/ids" -v acc="$dir/access.list" 'BEGIN {
  for (n = 0; n < extra + clients; n++) {
    id = sprintf("Ld%08dK.aZ3m2026VLK%06d", n * 7919 % 100000000, n)
    host = n >= extra ? "127.0.0.1" : sprintf("10.0.%d.%d", 1 + int(n / 250), n % 250)
    printf "{ \"host\": \"%s\", \"name\": \"admin\", \"id\": \"%s\", \"pos\": \"1\", \"velktoken\": \"--------\", \"remember\": \"0\", \"skipCheckIp\": \"0\", \"userType\": \"1\", \"webapi\": \"\", \"app\": \"/webman\", \"extra\": \"\", \"duration\": \"0\" }\n", host, id
    print id > acc
    if (n >= extra) print id > ids
  }
}' >"$sess/current.users"
chmod 0600 "$sess/current.users"
(cd "$sess/current.users.access.time" && xargs touch <"$dir/access.list")
# Swept two minutes ago: the first request sweeps, as one a minute does.
touch -d "2 minutes ago" "$root/tmp/.sess.timeout.check"

ln -s "$bin/auth_request_cgi" "$dir/www/cgi/page.cgi"
ln -s "$bin/connlist_cgi" "$dir/www/cgi/list.cgi"
port=$(( 20000 + $$ % 30000 ))
cat >"$dir/lighttpd.conf" <<CONF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ( "mod_cgi", "mod_setenv" )
server.errorlog = "$dir/error.log"
server.max-connections = 128
setenv.add-environment = ( "VELKCGI_ROOT" => "$root", "LD_LIBRARY_PATH" => "$build:$build/standin" )
\$HTTP["url"] =~ "^/cgi/" { cgi.assign = ( ".cgi" => "" ) }
CONF
lighttpd -D -f "$dir/lighttpd.conf" >"$dir/lighttpd.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  if grep -q "server started" "$dir/error.log" 2>/dev/null; then break; fi
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null || { cat "$dir/lighttpd.out" "$dir/error.log" >&2; exit 1; }

echo "lighttpd on 127.0.0.1:$port, $clients signed-in clients ($extra other sessions), $conc at a time, $total requests"
[ -z "${VELKLOAD_KEEP:-}" ] || echo "kept: $dir"
"$bin/load_gen" "$port" "$dir/ids" "$total" "$conc" 10 /cgi/page.cgi /cgi/list.cgi
