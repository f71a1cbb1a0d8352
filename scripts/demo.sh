#!/bin/sh
# The demo: builds the library, installs it into a demo directory, builds the
# sample CGI programs against that installation with pkg-config, and serves
# them with lighttpd on 127.0.0.1 in the foreground until Ctrl-C.
#
# usage: scripts/demo.sh [--warm] [PORT]   (default 8080)
#        scripts/demo.sh --code
#   --warm   serve the programs through velkwarm, the warm server (the
#            programs built as modules, a process forked per request),
#            behind lighttpd's mod_fastcgi instead of mod_cgi
#   --code   print the current one-time code of the demo's account with
#            one-time codes (of the demo directory last served), and exit
#
# Environment:
#   VELKCGI_DEMO_DIR       the demo directory (default build-demo/ in the
#                          repository; when that path is longer than 36
#                          characters, too long for the UI strings path,
#                          /tmp/velkcgi-demo-<uid>, which the script says)
#   VELKCGI_DEMO_USER      the demo account (default "demo"; an ordinary
#                          account "<user>-guest" and one with one-time
#                          codes, "<user>-otp", are made as well)
#   VELKCGI_DEMO_PASSWORD  its password (default: a fresh random one)
#
# Nothing is written outside the demo directory (and the shared
# /tmp/velkcgi-demo-<uid> is used only as said above, and only when it is a
# directory of the user's own that nobody else can write): the library and the
# platform stand-in find every fixed path (/etc/velkinfo.conf, the session
# store under /usr/velk, ...) below the demo root (VELKCGI_ROOT), and PAM
# runs through pam_wrapper with pam_matrix and a password file of the demo's.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
warm=0
code=0
case ${1:-} in
  --warm) warm=1; shift ;;
  --code) code=1; shift ;;
esac
port=${1:-8080}
case $port in
  *[!0-9]* | "") echo "usage: $0 [--warm] [PORT] | --code" >&2; exit 2 ;;
esac

# ---- where ---------------------------------------------------------------------
# The UI strings path of the site must stay short (examples/server/prepare.sh):
# a repository deeper than that gets a demo directory in /tmp, named for the
# user, and only one that is the user's own directory, not a link, and that
# nobody else can write: another account of the machine could have made it
# first, and would then read the passwords or replace the programs.
demo=${VELKCGI_DEMO_DIR:-$repo/build-demo}
if [ ${#demo} -gt 36 ] && [ -z "${VELKCGI_DEMO_DIR:-}" ]; then
  demo=/tmp/velkcgi-demo-$(id -u)
  [ "$code" -eq 1 ] || echo "note: $repo/build-demo is too long a path for the demo site;" \
    "using $demo instead (set VELKCGI_DEMO_DIR to choose)"
  (umask 077 && mkdir -p "$demo")
  if [ -L "$demo" ] || [ ! -d "$demo" ] || [ "$(stat -c %u "$demo")" != "$(id -u)" ] ||
    [ -n "$(find "$demo" -maxdepth 0 -perm /022)" ]; then
    echo "$0: $demo is not a directory of your own that only you can write;" \
      "remove it or set VELKCGI_DEMO_DIR" >&2
    exit 1
  fi
fi
user=${VELKCGI_DEMO_USER:-demo}

# ---- the current one-time code ----------------------------------------------------
if [ "$code" -eq 1 ]; then
  secret_file=$demo/site/root/usr/velk/etc/private/otp/$user-otp
  if [ ! -r "$secret_file" ]; then
    echo "$0: no demo served from $demo yet (no $secret_file)" >&2
    exit 1
  fi
  exec sh "$repo/examples/server/totp.sh" "$(cat "$secret_file")"
fi

# ---- the port --------------------------------------------------------------------
# Before anything is built or printed: a port that something already
# answers on would only make lighttpd fail after the banner. (curl's exit
# status 7: nothing listens there.)
port_free() {
  rc=0
  curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$1/" 2>/dev/null || rc=$?
  [ "$rc" -eq 7 ]
}

# ---- what the demo needs from Debian --------------------------------------------
# The build (compilers, CMake, the libraries' headers, libfcgi-dev's
# fastcgi.h for velkwarm), PAM through pam_wrapper, openssl for the
# passwords and encrypted fields, lighttpd to serve (curl: to try it).
need="build-essential cmake pkg-config libjson-c-dev libcbor-dev libpam0g-dev libpam-wrapper libssl-dev
libcrypt-dev libfcgi-dev openssl lighttpd curl"
missing=""
for p in $need; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run: sudo apt-get install$missing)" >&2
    exit 1
  fi
  echo "installing:$missing"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
fi

if ! port_free "$port"; then
  echo "$0: port $port on 127.0.0.1 is taken: stop what listens there, or give another" \
    "port ($0 [--warm] PORT)" >&2
  exit 1
fi

mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
password=${VELKCGI_DEMO_PASSWORD:-$(openssl rand -base64 12 | tr -d '/+=' | cut -c1-12)}
otp_secret=$(openssl rand 10 | base32)

# ---- build and install -----------------------------------------------------------
# A test build: the fixed paths move below VELKCGI_ROOT.
echo "building the library in $demo/build ..."
cmake -S "$repo" -B "$demo/build" -DVELKCGI_TEST_BUILD=ON -DVELKCGI_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$demo/configure.log" 2>&1 || {
  cat "$demo/configure.log" >&2
  exit 1
}
cmake --build "$demo/build" -j "$(nproc)" >"$demo/build.log" 2>&1 || {
  tail -n 40 "$demo/build.log" >&2
  exit 1
}
echo "installing it into $demo/stage/dest and building the CGI programs with pkg-config ..."
sh "$repo/examples/server/stage.sh" "$demo/build" "$demo/stage"
libdir=$(sed -n 's/^LIBDIR=//p' "$demo/stage/env")
tools=$(sed -n 's/^TOOLSDIR=//p' "$demo/stage/env")
cgidir=$(sed -n 's/^CGIDIR=//p' "$demo/stage/env")

# ---- the site --------------------------------------------------------------------
sh "$repo/examples/server/prepare.sh" "$demo/site" "$port" "$cgidir" "$libdir" "$tools" \
  "$user" "$password" "$otp_secret"

# ---- serving -----------------------------------------------------------------------
servers=""
stop() {
  for pid in $servers; do kill "$pid" 2>/dev/null || true; done
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
# Waits until lighttpd (pid $1) answers on the port; 1 when it died first.
wait_served() {
  while port_free "$port"; do
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
}
site=$demo/site
if [ "$warm" -eq 0 ]; then
  lighttpd -D -f "$site/lighttpd.conf" &
  lighttpd_pid=$!
else
  # ---- through velkwarm ----------------------------------------------------------
  sh "$repo/examples/server/warm.sh" "$site" "$port" "$cgidir/modules"
  # velkwarm runs through the site's wrapper (a /tmp of its own, pam_wrapper
  # preloaded), with the requests' environment of warm/server.env.
  sh "$site/warm/run" "$(dirname "$libdir")/sbin/velkwarm" >"$site/log/velkwarm.log" 2>&1 &
  warm_pid=$!
  servers=$warm_pid
  while [ ! -S "$site/warm/velkwarm.sock" ]; do
    kill -0 "$warm_pid" 2>/dev/null || { cat "$site/log/velkwarm.log" >&2; exit 1; }
    sleep 0.1
  done
  lighttpd -D -f "$site/warm/lighttpd.conf" &
  lighttpd_pid=$!
fi
servers="$servers $lighttpd_pid"
# The banner with the passwords only once the site answers: a port taken
# in the meantime ends here with lighttpd's own message.
if ! wait_served "$lighttpd_pid"; then
  echo "$0: lighttpd did not start (see above and $site/log/lighttpd.error.log)" >&2
  exit 1
fi

cat <<EOF

  libvelkcgi demo on http://localhost:$port/ (passkeys need this address: WebAuthn
                     works only in a secure context, and the relying party is
                     "localhost"; http://127.0.0.1:$port/ serves the rest)
    administrator:  $user / $password
    ordinary user:  $user-guest / $password
    one-time codes: $user-otp / $password, TOTP secret $otp_secret
                    (otpauth://totp/velkdemo:$user-otp?secret=$otp_secret&issuer=velkdemo
                     for an authenticator app; the current code: scripts/demo.sh --code)
  demo root (VELKCGI_ROOT): $demo/site/root
  administration:           http://localhost:$port/admin.cgi (administrator only)
  uploaded files:           $demo/site/store/<user>/
  logs:                     $demo/site/log/
EOF
echo "  the README's example:     http://localhost:$port/hello.cgi"
[ "$warm" -eq 0 ] || echo "  (through velkwarm, pid $warm_pid)"
echo "  Ctrl-C stops the server."
echo
wait "$lighttpd_pid"
