#!/bin/sh
# Whole requests from a client through one web server (lighttpd on
# loopback), three ways: the demo's session page as a CGI program (mod_cgi
# exec's it per request), the same page through velkwarm (mod_fastcgi; a
# process forked per request from the pre-loaded server), and a bare C CGI
# program that prints a header (exec'd per request). Latency at one client
# and requests per second at 16, measured with wrk; login and upload through
# both ways with curl. Appends its section to the report.
#
# usage: bench/warm.sh BUILD_DIR REPORT [SECONDS]
#   BUILD_DIR  a built test tree (bench/run.sh's), staged here with
#              examples/server/stage.sh
#   REPORT     the report (docs/performance.md) the section is appended to
#   SECONDS    wrk's duration per run (default 5)
# VELKBENCH_WARM_ROUNDS  runs per figure, the ways interleaved (default 5)
# VELKBENCH_WARM_UPLOADS  uploads per way (default: the rounds), interleaved
# VELKBENCH_WARM_ONLY=upload  the upload figure alone (no wrk, no logins)
# VELKBENCH_WARM_VARIANT=PATH  another velkwarm binary served the same way
#   beside the built one (its own socket and lighttpd): its uploads are
#   interleaved with the others' and reported as a row of their own, to
#   compare a change of the relay with the velkwarm it replaces
# VELKBENCH_KEEP=1 keeps the scratch directory (site, logs) for a look.
# Run it under taskset to keep it to some cores: the servers, their
# programs and wrk all stay on the cores it is given.
set -eu

build=$(cd "$1" && pwd) report=$2 secs=${3:-5}
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${VELKBENCH_WARM_ROUNDS:-5}
uploads=${VELKBENCH_WARM_UPLOADS:-$rounds}
only=${VELKBENCH_WARM_ONLY:-}
variant=${VELKBENCH_WARM_VARIANT:-}
case "$only" in "" | upload) ;; *) echo "warm.sh: VELKBENCH_WARM_ONLY is 'upload' or empty" >&2; exit 2 ;; esac
[ -z "$variant" ] || [ -x "$variant" ] || { echo "warm.sh: $variant is not a program" >&2; exit 2; }
# The section goes to descriptor 3. As root the run takes a mount namespace
# with a /tmp of its own: the CGI way's logins run pam_wrapper, whose
# directories (/tmp/pam.X, a few dozen names) the machine's other users of
# it may have used up.
# (Not when the build or the repository is below /tmp: the new /tmp hides it.)
if [ -z "${VELKWARM_BENCH_INNER:-}" ]; then
  exec 3>>"$report"
  case "$build:$repo" in
    /tmp/* | *:/tmp/*) ;;
    *)
      if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
        exec env VELKWARM_BENCH_INNER=1 unshare --mount --propagation private \
          sh -c 'mount -t tmpfs velkwarmbench /tmp && exec sh "$@"' sh "$0" "$build" "$report" "$secs"
      fi
      ;;
  esac
fi
need="lighttpd curl"; [ -n "$only" ] || need="wrk $need"
for tool in $need; do
  command -v "$tool" >/dev/null 2>&1 || { echo "warm.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d /tmp/velkwarmbench.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  # The CGI way runs the login without the demo's wrapper, in the machine's
  # /tmp, and lighttpd ends a program that is still exiting after its
  # answer: pam_wrapper then leaves its directory behind. Only the ones
  # that name this run's password file go.
  for d in /tmp/pam.?; do
    if grep -qs "$work/site/pam/passdb" "$d/velkdemo"; then rm -rf "$d"; fi
  done
  [ -n "${VELKBENCH_KEEP:-}" ] && echo "warm.sh: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

sh "$repo/examples/server/stage.sh" "$build" "$work/stage" >/dev/null
libdir=$(sed -n 's/^LIBDIR=//p' "$work/stage/env")
tools=$(sed -n 's/^TOOLSDIR=//p' "$work/stage/env")
cgidir=$(sed -n 's/^CGIDIR=//p' "$work/stage/env")
velkwarm=$(dirname "$libdir")/sbin/velkwarm
password=bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
port_cgi=$(free_port)
site=$work/site
sh "$repo/examples/server/prepare.sh" "$site" "$port_cgi" "$cgidir" "$libdir" "$tools" \
  bench "$password" >/dev/null
cc -O2 -o "$site/www/bare.cgi" "$repo/bench/bare_header.c"
# The demo refuses more than a few concurrent requests of one client: all
# of wrk's come from one address.
sed -i 's/^demo_client_max=.*/demo_client_max="1000"/' "$site/root/etc/velkinfo.conf"

# The CGI way without the demo's wrapper (which adds an exec and a mount
# namespace to every request): lighttpd exec's each program itself, as on
# the appliance. pam_wrapper is preloaded for the login only (one client at
# a time here, so no two logins share its directory).
pam_lib=$(sed -n 's/^ *"VELKDEMO_PAM_PRELOAD" => "\(.*\)",$/\1/p' "$site/lighttpd.conf")
pam_dir=$(sed -n 's/^ *"VELKDEMO_PAM_SERVICE_DIR" => "\(.*\)",$/\1/p' "$site/lighttpd.conf")
sed -e 's|^cgi.assign = .*|cgi.assign = (".cgi" => "")|' \
    -e '/"VELKDEMO_[A-Z_]*" => /d' \
    -e "s|^setenv.add-environment = (|\$HTTP[\"url\"] =~ \"^/index.cgi\" { setenv.add-environment = (\"LD_PRELOAD\" => \"$pam_lib\", \"PAM_WRAPPER\" => \"1\", \"PAM_WRAPPER_SERVICE_DIR\" => \"$pam_dir\") }\nsetenv.set-environment = (|" \
    "$site/lighttpd.conf" >"$site/lighttpd-bench.conf"

port_warm=$(free_port)
sh "$repo/examples/server/warm.sh" "$site" "$port_warm" "$cgidir/modules"
# The bare program as a module too: what velkwarm itself costs a request.
cc -O2 -shared -fPIC -Dmain=velkcgi_main -o "$site/warm/modules/bare.so" "$repo/bench/bare_header.c"
# All of wrk's clients come from one address: it may have the whole pool
# (the demo gives one address 4 of the 32 relays).
sed -i '/^--per-address$/{n;s/.*/32/}' "$site/warm/argv"
# velkwarm with pam_wrapper preloaded (its requests' processes inherit it).
( set --
  while IFS= read -r arg; do set -- "$@" "$arg"; done <"$site/warm/argv"
  exec env -i $(cat "$site/warm/server.env") LD_PRELOAD="$pam_lib" PAM_WRAPPER=1 \
    PAM_WRAPPER_SERVICE_DIR="$pam_dir" "$velkwarm" "$@" ) >"$site/log/velkwarm.log" 2>&1 &
pids="$pids $!"
lighttpd -D -f "$site/lighttpd-bench.conf" >"$site/log/cgi.out" 2>&1 &
pids="$pids $!"
i=0
until [ -S "$site/warm/velkwarm.sock" ] && curl -s -o /dev/null "http://127.0.0.1:$port_cgi/bare.cgi"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "warm.sh: the servers did not start" >&2; cat "$site/log/"*; exit 1; }
  sleep 0.1
done
lighttpd -D -f "$site/warm/lighttpd.conf" >"$site/log/warm.out" 2>&1 &
pids="$pids $!"
until curl -s -o /dev/null "http://127.0.0.1:$port_warm/"; do sleep 0.1; done
# The variant: the same site, arguments and lighttpd configuration on its
# own socket and port.
if [ -n "$variant" ]; then
  port_var=$(free_port)
  sed -e "s|$site/warm/velkwarm.sock|$site/warm/variant.sock|" "$site/warm/argv" >"$site/warm/variant.argv"
  sed -e "s|$site/warm/velkwarm.sock|$site/warm/variant.sock|" -e "s|^server.port = .*|server.port = $port_var|" \
    -e "s|lighttpd.error.log|lighttpd-variant.error.log|" "$site/warm/lighttpd.conf" >"$site/warm/variant.conf"
  ( set --
    while IFS= read -r arg; do set -- "$@" "$arg"; done <"$site/warm/variant.argv"
    exec env -i $(cat "$site/warm/server.env") LD_PRELOAD="$pam_lib" PAM_WRAPPER=1 \
      PAM_WRAPPER_SERVICE_DIR="$pam_dir" "$variant" "$@" ) >"$site/log/variant.log" 2>&1 &
  pids="$pids $!"
  i=0
  until [ -S "$site/warm/variant.sock" ]; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "warm.sh: the variant did not start" >&2; cat "$site/log/variant.log"; exit 1; }
    sleep 0.1
  done
  lighttpd -D -f "$site/warm/variant.conf" >"$site/log/variant.out" 2>&1 &
  pids="$pids $!"
  until curl -s -o /dev/null "http://127.0.0.1:$port_var/"; do sleep 0.1; done
fi

# One session per way, from the login of that way.
login() { # PORT JAR -> status
  curl -s -o /dev/null -w '%{http_code}' -c "$2" --data-urlencode username=bench \
    --data-urlencode "passwd=$password" "http://127.0.0.1:$1/index.cgi"
}
sid() { sed -n 's/.*\tid\t\(.*\)$/\1/p' "$1"; }
[ "$(login "$port_cgi" "$work/cgi.jar")" = 303 ] || { echo "warm.sh: CGI login failed" >&2; exit 1; }
[ "$(login "$port_warm" "$work/warm.jar")" = 303 ] || { echo "warm.sh: warm login failed" >&2; exit 1; }
for way in cgi warm; do
  port=$port_cgi; [ $way = cgi ] || port=$port_warm
  curl -s -b "$work/$way.jar" "http://127.0.0.1:$port/session.cgi" | grep -q '<dd id="user">bench' ||
    { echo "warm.sh: the $way session page is not the signed-in one" >&2; exit 1; }
done

# Every figure is measured in $rounds rounds of wrk, the ways interleaved
# (each round runs them all, every other round in reverse order) after a
# warm-up of each. wrk's script gives a run's latency quartiles and rate.
cat >"$work/quart.lua" <<'EOF'
done = function(summary, latency, requests)
  io.write(string.format("QUART %.3f %.3f %.3f %.1f %d\n", latency:percentile(25) / 1000,
    latency:percentile(50) / 1000, latency:percentile(75) / 1000,
    summary.requests / (summary.duration / 1e6), summary.errors.status))
end
EOF
# wrk_run NAME URL COOKIE CONNECTIONS SECONDS: appends "p25 p50 p75 rate" (ms, /s) to NAME.runs
wrk_run() {
  wrk -t "$(( $4 < 4 ? $4 : 4 ))" -c "$4" -d "${5}s" -s "$work/quart.lua" -H "Cookie: id=$3" "$2" \
    >"$work/$1.wrk" 2>&1
  set -- "$@" $(sed -n 's/^QUART //p' "$work/$1.wrk")
  if [ $# -ne 10 ] || [ "${10}" != 0 ]; then
    echo "warm.sh: $1: wrk failed or had answers that were not 2xx" >&2
    cat "$work/$1.wrk" >&2
    curl -s -D - -o /dev/null -H "Cookie: id=$3" "$2" >&2
    grep -v "\" 200 " "$site/log/access.log" | tail -n 5 >&2; tail -n 3 "$site/log/lighttpd.error.log" "$site/log/velkwarm.log" >&2
    exit 1
  fi
  echo "$6 $7 $8 $9" >>"$work/$1.runs"
}
if [ -z "$only" ]; then
sid_cgi=$(sid "$work/cgi.jar") sid_warm=$(sid "$work/warm.jar")
figures="cgi1 $port_cgi/session.cgi $sid_cgi 1
warm1 $port_warm/session.cgi $sid_warm 1
bare1 $port_cgi/bare.cgi $sid_cgi 1
barewarm1 $port_warm/bare.cgi $sid_cgi 1
cgi16 $port_cgi/session.cgi $sid_cgi 16
warm16 $port_warm/session.cgi $sid_warm 16"
echo "$figures" | while read -r name url cookie conns; do
  wrk_run warmup "http://127.0.0.1:$url" "$cookie" "$conns" 1
done
round=0
while [ $round -lt "$rounds" ]; do
  if [ $((round % 2)) = 0 ]; then order=cat; else order="sort -r"; fi
  echo "$figures" | $order | while read -r name url cookie conns; do
    wrk_run "$name" "http://127.0.0.1:$url" "$cookie" "$conns" "$secs"
  done
  round=$((round + 1))
done
# stat NAME COLUMN FORMAT: "median q1 q3" of the column over the rounds
stat() {
  cut -d' ' -f "$2" "$work/$1.runs" | sort -n | awk '{v[NR] = $1}
    function q(p,  h, i) { h = (NR - 1) * p + 1; i = int(h); return v[i] + (h - i) * (v[i + 1 < NR ? i + 1 : NR] - v[i]) }
    END { printf f " " f " " f, q(0.5), q(0.25), q(0.75) }' f="$3"
}
# A latency: the rounds' median of each of a run's quartiles.
lat() { for c in 2 1 3; do stat "$1" $c %.2f | cut -d' ' -f1; done | tr '\n' ' '; }
set -- $(lat cgi1); cgi_ms=$1 cgi_q="$2–$3"
set -- $(lat warm1); warm_ms=$1 warm_q="$2–$3"
set -- $(lat bare1); bare_ms=$1 bare_q="$2–$3"
set -- $(lat barewarm1); barewarm_ms=$1 barewarm_q="$2–$3"
set -- $(stat cgi16 4 %.0f); cgi_rps=$1 cgi_rq="$2–$3"
set -- $(stat warm16 4 %.0f); warm_rps=$1 warm_rq="$2–$3"
fi

# Logins, one client, both ways: seconds for 50 in a row.
timed() { start=$(date +%s.%N); "$@"; end=$(date +%s.%N); echo "$start $end" | awk '{printf "%.3f", $2 - $1}'; }
logins() { n=0; while [ $n -lt 50 ]; do login "$1" "$work/l.jar" >/dev/null; n=$((n + 1)); done; }
[ -n "$only" ] || { login_cgi=$(timed logins "$port_cgi") login_warm=$(timed logins "$port_warm"); }

# The upload: $uploads rounds, the ways interleaved;
# what is timed is curl's whole request (its time_total), after a login of
# its own for the request token. Each stored file is compared with what
# was sent, then removed.
head -c $((256 << 20)) /dev/urandom >"$work/up.bin"
upload() { # NAME PORT: appends the seconds to NAME.up
  token=$(curl -s -D - -o /dev/null -c "$work/up.jar" --data-urlencode username=bench \
    --data-urlencode "passwd=$password" "http://127.0.0.1:$2/index.cgi" |
    sed -n 's/^X-VELK-TOKEN: \([^\r]*\).*/\1/p')
  set -- "$1" "$2" $(curl -s -o "$work/up-$2.out" -w '%{http_code} %{time_total}' -b "$work/up.jar" \
    -H "X-VELK-TOKEN: $token" -F "file=@$work/up.bin;filename=up-$2.bin" \
    "http://127.0.0.1:$2/upload.cgi?format=json")
  [ "$3" = 200 ] || { echo "warm.sh: upload through port $2: $3 $(cat "$work/up-$2.out")" >&2; exit 1; }
  cmp -s "$work/up.bin" "$site/store/bench/up-$2.bin" ||
    { echo "warm.sh: the upload through port $2 differs" >&2; exit 1; }
  rm -f "$site/store/bench/up-$2.bin"
  echo "$4" >>"$work/$1.up"
}
ways="cgi $port_cgi
warm $port_warm"
[ -z "$variant" ] || ways="$ways
variant $port_var"
# Each round starts one way further on (cgi warm variant, warm variant
# cgi, ...), so that every way takes every place in turn: an upload right
# after one of its own way measured a few per cent faster.
round=0
while [ $round -lt "$uploads" ]; do
  echo "$ways" | awk -v r="$round" '{w[NR - 1] = $0} END {for (i = 0; i < NR; i++) print w[(i + r) % NR]}' |
    while read -r name port; do upload "$name" "$port"; done
  round=$((round + 1))
done
# upstat NAME: "median q1 q3" of the uploads' seconds
upstat() {
  sort -n "$work/$1.up" | awk '{v[NR] = $1}
    function q(p,  h, i) { h = (NR - 1) * p + 1; i = int(h); return v[i] + (h - i) * (v[i + 1 < NR ? i + 1 : NR] - v[i]) }
    END { printf "%.3f %.3f %.3f", q(0.5), q(0.25), q(0.75) }'
}
set -- $(upstat cgi); up_cgi=$1 up_cgi_q="$2–$3"
set -- $(upstat warm); up_warm=$1 up_warm_q="$2–$3"
[ -z "$variant" ] || { set -- $(upstat variant); up_var=$1 up_var_q="$2–$3"; }

ratio() { echo "$1 $2" | awk '{printf "%.3f", $1 / $2}'; }
verdict() { echo "$1 $2 $3" | awk '{ if (($3 == "le" && $1 <= $2) || ($3 == "ge" && $1 >= $2)) print "met"; else print "**missed**" }'; }
r5=$(ratio "$up_warm" "$up_cgi")
variant_row() {
  [ -z "$variant" ] ||
    echo "| 256 MiB upload, the variant velkwarm ($variant) | $up_var s ($up_var_q) | as CGI: $up_cgi s | $(ratio "$up_var" "$up_cgi") | against the built velkwarm: $(ratio "$up_var" "$up_warm") | |"
}
if [ -n "$only" ]; then
  {
    echo
    echo "## Warm mode (velkwarm) against CGI: the 256 MiB upload alone"
    echo
    echo "From bench/warm.sh (VELKBENCH_WARM_ONLY=upload): $uploads uploads per way through lighttpd, the"
    echo "ways interleaved; the median of curl's times (in brackets their quartiles)."
    echo
    echo "| what | figure | reference | ratio | goal | |"
    echo "|---|---|---|---|---|---|"
    echo "| 256 MiB upload, velkwarm | $up_warm s ($up_warm_q) | as CGI: $up_cgi s ($up_cgi_q) | $r5 | ≤ 1 (no worse) | $(verdict "$r5" 1.05 le) |"
    variant_row
  } >&3
  echo "warm.sh: section appended to $report"
  exit 0
fi
r1=$(ratio "$warm_ms" "$cgi_ms") r2=$(ratio "$warm_ms" "$bare_ms") r3=$(ratio "$warm_rps" "$cgi_rps")
r4=$(ratio "$login_warm" "$login_cgi")
{
  echo
  echo "## Warm mode (velkwarm) against CGI, whole requests through lighttpd"
  echo
  echo "From bench/warm.sh: wrk on loopback, $rounds rounds of ${secs} s per figure, the ways interleaved"
  echo "after a warm-up; the session page of the demo (an authorized request with the connection list)"
  echo "through mod_cgi and through velkwarm behind mod_fastcgi; the bare C program exec'd by mod_cgi"
  echo "and as a velkwarm module. Latency at 1 client: the median over the rounds of each run's median"
  echo "(in brackets of its quartiles); requests per second: the median over the rounds (in brackets"
  echo "their quartiles)."
  echo
  echo "| what | figure | reference | ratio | goal | |"
  echo "|---|---|---|---|---|---|"
  echo "| session page through velkwarm, median | $warm_ms ms ($warm_q) | the same program as CGI: $cgi_ms ms ($cgi_q) | $r1 | ≤ 0.5 | $(verdict "$r1" 0.5 le) |"
  echo "| session page through velkwarm, median | $warm_ms ms | bare C CGI program: $bare_ms ms ($bare_q) | $r2 | ≤ 0.7 | $(verdict "$r2" 0.7 le) |"
  echo "| bare C program through velkwarm, median | $barewarm_ms ms ($barewarm_q) | the same exec'd by mod_cgi: $bare_ms ms | $(ratio "$barewarm_ms" "$bare_ms") | figure only | |"
  echo "| session pages per second at 16 clients, velkwarm | $warm_rps /s ($warm_rq) | as CGI: $cgi_rps /s ($cgi_rq) | $r3 | ≥ 2 | $(verdict "$r3" 2 ge) |"
  echo "| 50 logins in a row, velkwarm | $login_warm s | as CGI: $login_cgi s | $r4 | ≤ 1 (no worse) | $(verdict "$r4" 1.05 le) |"
  echo "| 256 MiB upload, velkwarm, median of $uploads | $up_warm s ($up_warm_q) | as CGI: $up_cgi s ($up_cgi_q) | $r5 | ≤ 1 (no worse) | $(verdict "$r5" 1.05 le) |"
  variant_row
} >&3
echo "warm.sh: section appended to $report"
