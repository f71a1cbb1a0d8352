#!/bin/sh
# The demo: builds the library, installs it into a demo directory, builds the
# sample CGI programs against that installation with pkg-config, and serves
# them with lighttpd on 127.0.0.1 in the foreground until Ctrl-C.
#
# usage: scripts/demo.sh [--warm] [PORT]   (default 8080)
#   --warm   serve the programs through velkwarm, the warm server (the
#            programs built as modules, a process forked per request),
#            behind lighttpd's mod_fastcgi instead of mod_cgi
#
# Environment:
#   VELKCGI_DEMO_DIR       the demo directory (default build-demo/ in the
#                          repository, or /tmp/velkcgi-demo when that path
#                          is too long for the UI strings path)
#   VELKCGI_DEMO_USER      the demo account (default "demo"; an ordinary
#                          account "<user>-guest" and one with one-time
#                          codes, "<user>-otp", are made as well)
#   VELKCGI_DEMO_PASSWORD  its password (default: a fresh random one)
#
# Nothing is written outside the demo directory: the library and the
# platform stand-in find every fixed path (/etc/velkinfo.conf, the session
# store under /usr/velk, ...) below the demo root (VELKCGI_ROOT), and PAM
# runs through pam_wrapper with pam_matrix and a password file of the demo's.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
warm=0
if [ "${1:-}" = "--warm" ]; then
  warm=1
  shift
fi
port=${1:-8080}
case $port in
  *[!0-9]* | "") echo "usage: $0 [PORT]" >&2; exit 2 ;;
esac

# ---- what the demo needs from Debian --------------------------------------------
# The build (compilers, CMake, the libraries' headers, libfcgi-dev's
# fastcgi.h for velkwarm), PAM through pam_wrapper, openssl for the
# passwords and encrypted fields, lighttpd to serve (curl: to try it).
need="build-essential cmake pkg-config libjson-c-dev libpam0g-dev libpam-wrapper libssl-dev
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

# ---- where ---------------------------------------------------------------------
demo=${VELKCGI_DEMO_DIR:-$repo/build-demo}
if [ ${#demo} -gt 36 ] && [ -z "${VELKCGI_DEMO_DIR:-}" ]; then
  demo=/tmp/velkcgi-demo
fi
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
user=${VELKCGI_DEMO_USER:-demo}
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

cat <<EOF

  libvelkcgi demo on http://127.0.0.1:$port/
    administrator:  $user / $password
    ordinary user:  $user-guest / $password
    one-time codes: $user-otp / $password, TOTP secret $otp_secret
                    (otpauth://totp/velkdemo:$user-otp?secret=$otp_secret&issuer=velkdemo
                     for an authenticator app, or: oathtool --totp -b $otp_secret)
  demo root (VELKCGI_ROOT): $demo/site/root
  administration:           http://127.0.0.1:$port/admin.cgi (administrator only)
  uploaded files:           $demo/site/store/<user>/
  logs:                     $demo/site/log/
  Ctrl-C stops the server.

EOF
if [ "$warm" -eq 0 ]; then
  exec lighttpd -D -f "$demo/site/lighttpd.conf"
fi

# ---- through velkwarm ------------------------------------------------------------
sh "$repo/examples/server/warm.sh" "$demo/site" "$port" "$cgidir/modules"
site=$demo/site
conf_value() { sed -n "s|^ *\"$1\" => \"\(.*\)\",\$|\1|p" "$site/lighttpd.conf"; }
# velkwarm runs through the site's wrapper (a /tmp of its own, pam_wrapper
# preloaded), with the requests' environment of warm/server.env.
(
  set --
  while IFS= read -r arg; do set -- "$@" "$arg"; done <"$site/warm/argv"
  exec env -i $(cat "$site/warm/server.env") \
    VELKDEMO_KEEP="$(conf_value VELKDEMO_KEEP):$(dirname "$libdir")/sbin" \
    VELKDEMO_PAM_PRELOAD="$(conf_value VELKDEMO_PAM_PRELOAD)" \
    VELKDEMO_PAM_SERVICE_DIR="$(conf_value VELKDEMO_PAM_SERVICE_DIR)" \
    VELKDEMO_NOTE_DIR="$(conf_value VELKDEMO_NOTE_DIR)" VELKDEMO_PAM_PROGRAMS=velkwarm \
    "$site/cgi-wrap" "$(dirname "$libdir")/sbin/velkwarm" "$@"
) >"$site/log/velkwarm.log" 2>&1 &
warm_pid=$!
trap 'kill "$warm_pid" 2>/dev/null' EXIT INT TERM
while [ ! -S "$site/warm/velkwarm.sock" ]; do
  kill -0 "$warm_pid" 2>/dev/null || { cat "$site/log/velkwarm.log" >&2; exit 1; }
  sleep 0.1
done
echo "  (through velkwarm, pid $warm_pid)"
lighttpd -D -f "$site/warm/lighttpd.conf"
