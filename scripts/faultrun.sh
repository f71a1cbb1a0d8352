#!/bin/sh
# Runs the demo site under a mixed load and puts faults on it one after the
# other, checking every answer against what is on the disk afterwards: a
# login that answered with the session page has its line in the store, an
# upload that answered ok has its file whole under its name, a logout that
# answered "signed out" left a cookie that opens no page (and is checked for
# its line and access-time file), a 503 "still signed in" kept its line;
# the clients are the only users of the demo account. An answer
# that claims what did not happen is counted as a "lie". Root only (the
# session store and the upload folders are small tmpfs in a mount namespace
# of its own, so the disk can be filled and made read-only); lighttpd
# listens on 127.0.0.1, each client sends from an address of its own
# (127.0.1.N) so that the demo's per-address limit does not refuse them.
#
# usage: scripts/faultrun.sh BUILD [CLIENTS [SECONDS]]
#   BUILD    a configured and built test tree (-DVELKCGI_TEST_BUILD=ON)
#   CLIENTS  clients at once (default 16); each logs in, loads the session
#            page twice, uploads 64 KiB, lists the connections (admin.cgi)
#            and logs out, over and over
#   SECONDS  how long each phase lasts (default 8)
# VELKFAULT_WARM=1: through velkwarm (the phases that apply: velkwarm and
# lighttpd killed, the full disk).
# Prints first a sliced upload whose second piece is killed half way and
# what the client is told next, then one line per phase and operation (the
# answers by status and the flags), then what was left on the disk. Nothing
# outside its own temporary directory is changed; lighttpd is stopped by its
# pid.
set -eu

if [ "${VELKFAULT_INNER:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "faultrun.sh: needs root (mounts)" >&2; exit 77; }
  VELKFAULT_INNER=1 exec unshare --mount --propagation private sh "$0" "$@"
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
clients=${2:-16}
secs=${3:-8}
work=$(mktemp -d /tmp/vf.XXXXXX)
lpid=
cleanup() {
  touch "$work/stop"
  [ -z "$lpid" ] || kill "$lpid" 2>/dev/null || true
  [ -z "$wpid" ] || kill "$wpid" 2>/dev/null || true
  wait 2>/dev/null || true
  umount "$work/site/store" "$work/site/root/usr/velk/etc/private/session" 2>/dev/null || true
  [ -n "${VELKFAULT_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sh "$repo/examples/server/stage.sh" "$build" "$work/stage" >/dev/null
libdir=$(sed -n 's/^LIBDIR=//p' "$work/stage/env")
tools=$(sed -n 's/^TOOLSDIR=//p' "$work/stage/env")
cgidir=$(sed -n 's/^CGIDIR=//p' "$work/stage/env")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
pw=faultrun-pw1
sh "$repo/examples/server/prepare.sh" "$work/site" "$port" "$cgidir" "$libdir" "$tools" demo "$pw" \
  >/dev/null
site=$work/site
# Every client signs in as the one demo account: no cap on its sessions, so
# that no client's login ends another's session.
sed -i 's/^demo_sessions_per_user=.*/demo_sessions_per_user="0"/' "$site/root/etc/velkinfo.conf"
S=$site/root/usr/velk/etc/private/session
U=$site/store
# The store and the upload folders on small file systems of their own.
mkdir -m 0700 -p "$S" "$U"
for d in "$S" "$U"; do
  cp -a "$d" "$d.orig"
  size=4m
  [ "$d" = "$U" ] && size=96m
  mount -t tmpfs -o "size=$size,mode=$(stat -c %a "$d.orig")" faultrun "$d"
  cp -a "$d.orig/." "$d/"
  chown "$(stat -c %u:%g "$d.orig")" "$d"
done

# VELKFAULT_WARM=1: the programs run through velkwarm (as scripts/demo.sh
# --warm serves them), lighttpd hands every request to its socket.
conf=$site/lighttpd.conf
wpid=
if [ "${VELKFAULT_WARM:-}" = 1 ]; then
  sh "$repo/examples/server/warm.sh" "$site" "$port" "$cgidir/modules" >/dev/null
  conf=$site/warm/lighttpd.conf
fi
start_warm() {
  rm -f "$site/warm/velkwarm.sock"
  sh "$site/warm/run" "$(dirname "$libdir")/sbin/velkwarm" >>"$work/velkwarm.out" 2>&1 &
  wpid=$!
  while [ ! -S "$site/warm/velkwarm.sock" ]; do
    kill -0 "$wpid" 2>/dev/null || { cat "$work/velkwarm.out" >&2; exit 1; }
    sleep 0.05
  done
}
[ "${VELKFAULT_WARM:-}" != 1 ] || start_warm

start_server() {
  lighttpd -D -f "$conf" >>"$work/lighttpd.out" 2>&1 &
  lpid=$!
  i=0
  while ! curl -s -o /dev/null "http://127.0.0.1:$port/index.cgi"; do
    i=$((i + 1))
    [ "$i" -lt 200 ] || { echo "faultrun.sh: lighttpd does not answer" >&2; exit 1; }
    sleep 0.05
  done
}
start_server

phase() { cat "$work/phase" 2>/dev/null || echo none; }
note() { echo "$(phase) $1 $2 $3" >>"$work/j.$4"; }
live_line() { grep -q "\"id\": \"$1\"" "$S/current.users" 2>/dev/null; }

# A session page: its status, or "signin" for the page that sends the
# browser to the sign-in form.
page() {
  c=$(curl -s -m 20 --interface "$a" -o "$work/p$n" -b "$jar" -H "X-VELK-TOKEN: $tok" \
    -w '%{http_code}' "$url/session.cgi") || { echo 000; return; }
  if [ "$c" = 200 ] && grep -q 'OnLoad' "$work/p$n" && grep -q '/index.cgi' "$work/p$n"; then
    echo signin
  else
    echo "$c"
  fi
}

client() { # N
  n=$1 a=127.0.1.$1 k=0 url=http://127.0.0.1:$port
  jar=$work/c$n.jar src=$work/src$n
  head -c 65536 /dev/urandom >"$src"
  while [ ! -e "$work/stop" ]; do
    k=$((k + 1))
    rm -f "$jar"
    jumps=$(cat "$work/jumps" 2>/dev/null || echo 0)
    c=$(curl -s -m 20 --interface "$a" -D "$work/h$n" -o /dev/null -c "$jar" -w '%{http_code}' \
      --data-urlencode username=demo --data-urlencode "passwd=$pw" "$url/index.cgi") || c=000
    sid=$(awk '$6 == "id" { print $7 }' "$jar" 2>/dev/null || true)
    tok=$(sed -n 's/^X-VELK-TOKEN: \([^\r]*\).*/\1/p' "$work/h$n")
    if { [ "$c" = 302 ] || [ "$c" = 303 ]; } && grep -q "^Location: /session.cgi" "$work/h$n" && [ -n "$sid" ]; then
      if live_line "$sid"; then
        note login ok - "$n"
      elif [ "$jumps" != "$(cat "$work/jumps" 2>/dev/null || echo 0)" ]; then
        # The clock jumped while it signed in: the session timed out at
        # once and the next request's sweep removed it.
        note login ok JUMPED "$n"
      else
        note login ok LIE "$n"
      fi
    else
      note login "$c" - "$n"
      [ "$c" != 000 ] || sleep 0.1
      continue
    fi
    for p in 1 2; do
      c=$(page) || c=000
      if [ "$c" = signin ]; then
        # Sent to the sign-in form: honest only if the session is gone or
        # timed out.
        t=$(stat -c %Y "$S/current.users.access.time/$sid" 2>/dev/null || echo 0)
        t=$(($(date +%s) - t))
        if live_line "$sid" && [ "$t" -gt -900 ] && [ "$t" -lt 900 ]; then
          note page signin LIVE "$n"
        else
          note page signin - "$n"
        fi
      else
        note page "$c" - "$n"
      fi
    done
    name=f$n-$k.bin
    c=$(curl -s -m 30 --interface "$a" -o "$work/u$n" -b "$jar" -H "X-VELK-TOKEN: $tok" \
      -w '%{http_code}' -F "file=@$src;filename=$name" "$url/upload.cgi?format=json") || c=000
    if [ "$c" = 200 ] && grep -q '"ok":true' "$work/u$n"; then
      if cmp -s "$src" "$U/demo/$name"; then note upload ok - "$n"; else note upload ok LIE "$n"; fi
    elif [ -e "$U/demo/$name" ] && ! cmp -s "$src" "$U/demo/$name"; then
      note upload "$c" PARTIAL "$n"
    else
      note upload "$c" - "$n"
    fi
    rm -f "$U/demo/$name" 2>/dev/null || true
    c=$(curl -s -m 20 --interface "$a" -o /dev/null -b "$jar" -H "X-VELK-TOKEN: $tok" \
      -w '%{http_code}' "$url/admin.cgi") || c=000
    note list "$c" - "$n"
    c=$(curl -s -m 20 --interface "$a" -D "$work/h$n" -o /dev/null -b "$jar" \
      -H "X-VELK-TOKEN: $tok" -w '%{http_code}' -d x=1 "$url/logout.cgi") || c=000
    if { [ "$c" = 302 ] || [ "$c" = 303 ]; } && grep -q "^Location: /index.cgi?logout=1" "$work/h$n"; then
      # Signed out: the old cookie opens no page any more. A line left
      # without its access-time file (the removal of the line failed) no
      # longer authorizes; the next sweep drops it.
      c=$(page) || c=000
      if [ "$c" = 200 ]; then
        note logout ok LIE "$n"
      elif [ -e "$S/current.users.access.time/$sid" ]; then
        note logout ok TIMEFILE-LEFT "$n"
      elif live_line "$sid"; then
        note logout ok LINE-LEFT "$n"
      else
        note logout ok - "$n"
      fi
    elif [ "$c" = 503 ]; then
      if live_line "$sid"; then note logout 503 - "$n"; else note logout 503 LIE "$n"; fi
    elif live_line "$sid"; then
      note logout "$c" KEPT "$n"
    else
      note logout "$c" - "$n"
    fi
  done
}

i=1
while [ "$i" -le "$clients" ]; do
  client "$i" &
  i=$((i + 1))
done

# Counts the clock's jumps, before and after the files are moved: a login
# that saw another count at its start than at its check ran while the clock
# jumped.
jump() {
  echo "$(($(cat "$work/jumps" 2>/dev/null || echo 0) + 1))" >"$work/jumps.new"
  mv "$work/jumps.new" "$work/jumps"
}

all_below() { # PID: every process below it
  for k in $(pgrep -P "$1" || true); do
    echo "$k"
    all_below "$k"
  done
}

run() { # NAME: the phase lasts $secs seconds while its fault is in place
  echo "$1" >"$work/phase"
  end=$(($(date +%s) + secs))
  case $1 in
  kill-requests)
    # SIGKILL of one running request (a CGI program below lighttpd that has
    # not ended yet, picked at random) every 10 ms.
    killed=0
    while [ "$(date +%s)" -lt "$end" ]; do
      # One pass over /proc: field 3 of stat is the state, 4 the parent.
      v=$(cat /proc/[0-9]*/stat 2>/dev/null |
        awk -v p="$lpid" '$4 == p && $3 ~ /^[RSD]$/ && $2 ~ /\.cgi\)$/ { print $1 }' | shuf -n 1)
      if [ -n "$v" ] && kill -9 "$v" 2>/dev/null; then killed=$((killed + 1)); fi
      sleep 0.01
    done
    echo "$killed" >"$work/killed"
    ;;
  kill-warm)
    # SIGKILL of velkwarm, started again 0.5 s later, every 2 s; every
    # process below it must end with it.
    left=0 rounds=0
    while [ "$(date +%s)" -lt "$end" ]; do
      kids=$(all_below "$wpid")
      kill -9 "$wpid"
      wait "$wpid" 2>/dev/null || true
      sleep 0.5
      for k in $kids; do
        [ ! -e "/proc/$k" ] || [ "$(cut -d' ' -f3 "/proc/$k/stat" 2>/dev/null)" = Z ] ||
          left=$((left + 1))
      done
      rounds=$((rounds + 1))
      start_warm
      sleep 1.5
    done
    echo "$rounds $left" >"$work/warm-kills"
    ;;
  kill-server)
    # SIGKILL of lighttpd, started again after 0.5 s, every 2 s.
    while [ "$(date +%s)" -lt "$end" ]; do
      kill -9 "$lpid"
      wait "$lpid" 2>/dev/null || true
      sleep 0.5
      start_server
      sleep 1.5
    done
    ;;
  restart-server)
    # A graceful stop (SIGINT: lighttpd lets running requests finish), then
    # a start, every 2 s.
    while [ "$(date +%s)" -lt "$end" ]; do
      kill -INT "$lpid"
      wait "$lpid" 2>/dev/null || true
      start_server
      sleep 2
    done
    ;;
  full-disk)
    dd if=/dev/zero of="$S/filler" bs=4096 2>/dev/null || true
    dd if=/dev/zero of="$U/filler" bs=4096 2>/dev/null || true
    df -k "$S" "$U" >>"$work/df.out"
    sleep "$secs"
    rm -f "$S/filler" "$U/filler"
    ;;
  read-only)
    mount -o remount,ro "$S"
    sleep "$secs"
    mount -o remount,rw "$S"
    ;;
  descriptors)
    # lighttpd and the programs it starts get 24 descriptors (the soft limit).
    old=$(prlimit --pid "$lpid" --nofile --raw --noheadings -o SOFT | awk '{ print $1 ":" }')
    prlimit --pid "$lpid" --nofile=24:
    sleep "$secs"
    prlimit --pid "$lpid" --nofile="$old"
    ;;
  clock-forward | clock-back)
    # What the programs see after the clock jumped by two hours: every
    # access time and the sweep marker two hours old (forward) or two hours
    # ahead (back), set once at the jump.
    when='2 hours ago'
    [ "$1" = clock-back ] && when='2 hours'
    jump
    find "$S/current.users.access.time" -type f -exec touch -d "$when" {} + 2>/dev/null || true
    touch -d "$when" "$site/root/tmp/.sess.timeout.check" 2>/dev/null || true
    jump
    sleep "$secs"
    ;;
  *) sleep "$secs" ;;
  esac
}

phases="base kill-requests base2 kill-server restart-server full-disk base3 read-only
  descriptors clock-forward clock-back base4"
# (Through velkwarm the store cannot be remounted read-only while it runs:
# the mount is busy.)
[ "${VELKFAULT_WARM:-}" != 1 ] || phases="base kill-warm base2 kill-server full-disk base3"
for p in $phases; do
  run "$p"
done
echo done >"$work/phase"
touch "$work/stop"
# The clients end after their current round.
for j in $(jobs -p); do [ "$j" = "$lpid" ] || wait "$j" 2>/dev/null || true; done
# A sliced upload whose second piece is killed half way: what is left of its
# piece file, and what the next piece at the old offset is told.
slice() {
  n=99 a=127.0.1.99 url=http://127.0.0.1:$port jar=$work/slice.jar
  head -c 2097152 /dev/urandom >"$work/whole"
  head -c 1048576 "$work/whole" >"$work/piece0"
  tail -c 1048576 "$work/whole" >"$work/piece1"
  curl -s --interface "$a" -D "$work/hs" -o /dev/null -c "$jar" --data-urlencode username=demo \
    --data-urlencode "passwd=$pw" "$url/index.cgi"
  tok=$(sed -n 's/^X-VELK-TOKEN: \([^\r]*\).*/\1/p' "$work/hs")
  piece() { # OFFSET FILE LAST [curl options]
    o=$1 f=$2 l=$3
    shift 3
    curl -s --interface "$a" -b "$jar" -H "X-VELK-TOKEN: $tok" -H "X-Type-Name: SLICEUPLOAD" \
      -H "X-File-Size: 2097152" -H "X-File-Chunk-End: $l" -F "file=@$f;filename=sliced.bin" \
      -w ' %{http_code}' "$@" "$url/upload.cgi?format=json&slice_id=fault-1&offset=$o"
  }
  echo "piece 1: $(piece 0 "$work/piece0" false)"
  part=$U/demo/.slices/fault-1.part
  piece 1048576 "$work/piece1" true --limit-rate 200k >/dev/null &
  cpid=$!
  while [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -le 1310720 ]; do sleep 0.05; done
  for c in $(pgrep -P "$lpid" || true); do kill -9 $(pgrep -P "$c" || true) "$c" 2>/dev/null || true; done
  wait "$cpid" 2>/dev/null || true
  size=$(stat -c %s "$part" 2>/dev/null || echo none)
  echo "piece 2 killed: the piece file holds $size bytes"
  if [ "$size" != none ] && cmp -s -n "$size" "$part" "$work/whole"; then
    echo "  they are the first $size bytes of the file"
  else
    echo "  they are NOT the first bytes of the file"
  fi
  echo "piece 2 again at its offset: $(piece 1048576 "$work/piece1" true)"
  if [ "$size" != none ]; then
    tail -c $((2097152 - size)) "$work/whole" >"$work/rest"
    echo "the rest from the size the answer gave: $(piece "$size" "$work/rest" true)"
    if cmp -s "$work/whole" "$U/demo/sliced.bin"; then echo "  stored whole and equal"; fi
  fi
}
# (Through velkwarm the request processes are not lighttpd's to pick out.)
[ "${VELKFAULT_WARM:-}" = 1 ] || slice
kill "$lpid" 2>/dev/null || true
wait "$lpid" 2>/dev/null || true
lpid=

echo "phase op: answers (status x count) | flags (LIE: an answer that claims what did not happen)"
echo "  (page: signin = sent to the sign-in form; LIVE = so sent while the line and a fresh"
echo "  access-time file were there; KEPT: no answer or an error, the session stays;"
echo "  LINE-LEFT: signed out, the line stays without its access-time file and no longer"
echo "  authorizes; JUMPED: the clock jumped while the login ran, its session timed out)"
# Phases in the order they ran, the operations in the order a client does them.
order="$phases"
cat "$work"/j.* | awk -v order="$order" '
BEGIN { np = split(order, ph, " "); no = split("login page upload list logout", op, " ") }
{ k = $1 SUBSEP $2; c[k, $3]++; codes[$3] = 1; if ($4 != "-") { f[k, $4 "(" $3 ")"]++; flags[$4 "(" $3 ")"] = 1 } }
END {
  for (i = 1; i <= np; i++) for (j = 1; j <= no; j++) {
    k = ph[i] SUBSEP op[j]; s = ""
    for (x in codes) if ((k, x) in c) s = s " " x "x" c[k, x]
    t = ""
    for (x in flags) if ((k, x) in f) t = t " " x "x" f[k, x]
    if (s != "") printf "%-15s %-7s%s |%s\n", ph[i], op[j], s, t == "" ? " none" : t
  }
}'
[ ! -s "$work/df.out" ] || { echo "when the disks were filled:"; cat "$work/df.out"; }
echo "killed requests: $(cat "$work/killed" 2>/dev/null || echo 0)"
[ ! -s "$work/warm-kills" ] ||
  echo "velkwarm killed and started again (times, processes below it still running 0.5 s after): $(cat "$work/warm-kills")"
echo "left in the session folder:"
ls -a "$S" | grep -v -x -E '\.|\.\.|current\.users|current\.users\.lock|current\.users\.lock\.writer|current\.users\.access\.time' || echo "  nothing else"
bad=0
while IFS= read -r line; do
  case $line in '{'*'}') ;; *) bad=$((bad + 1)) ;; esac
done <"$S/current.users"
echo "store lines: $(wc -l <"$S/current.users"), not whole: $bad"
orphans=0
for f in "$S/current.users.access.time"/*; do
  [ -e "$f" ] || continue
  live_line "$(basename "$f")" || orphans=$((orphans + 1))
done
echo "access-time files without a line: $orphans"
echo "left in the upload folders: $(find "$U" -type f ! -path '*/.slices/*' | wc -l) files"
find "$U" -type f | head -n 5
