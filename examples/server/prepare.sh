#!/bin/sh
# Lays out a self-contained demo site: a root directory for every fixed path
# of the library and the platform stand-in (VELKCGI_ROOT), a PAM stack run
# through pam_wrapper and pam_matrix, the CGI programs with their UI strings
# and static files, and a lighttpd configuration that serves them on
# 127.0.0.1. Nothing outside DIR is written.
#
# usage: prepare.sh DIR PORT CGI_BIN LIB_DIR TOOLS_DIR USER PASSWORD [OTP_SECRET]
#   DIR        the demo directory (created; its www/ path must stay short,
#              see below)
#   PORT       the loopback port lighttpd listens on
#   CGI_BIN    directory holding the built *.cgi programs
#   LIB_DIR    directory holding libvelkcgi.so.5 and libvelkplatform.so.1
#   TOOLS_DIR  directory holding the stand-in tools (velkautoblock)
#   USER       the demo account, a member of "administrators"; a second,
#              ordinary account USER-guest gets the same password
#   PASSWORD   its password (pam_matrix's password file is mode 0600)
#   OTP_SECRET when given, a third account USER-otp (same password) whose
#              one-time codes (TOTP, RFC 6238) come from this base32 secret
#
# Optional environment: VELKCGI_EXTRA_ENV, lines "NAME=value" added to the
# CGI environment (sanitizer options); "@LOG@" in a value becomes DIR/log.
#
# Layout of DIR afterwards:
#   root/       VELKCGI_ROOT: /etc, /etc.defaults, /usr/velk, /tmp
#   pam/        pam_wrapper's service directory and pam_matrix's passdb
#   www/        document root: index.cgi (login), session.cgi, upload.cgi,
#               logout.cgi, admin.cgi, passkey.cgi, hello.cgi (the README's example),
#               static/, texts/<lang>/strings (not
#               served)
#   store/      uploaded files, one directory per user
#   log/        lighttpd's logs, the CGI programs' standard error and the
#               library's log
#   lighttpd.conf
set -eu

if [ $# -ne 7 ] && [ $# -ne 8 ]; then
  echo "usage: $0 DIR PORT CGI_BIN LIB_DIR TOOLS_DIR USER PASSWORD [OTP_SECRET]" >&2
  exit 2
fi
dir=$1 port=$2 cgibin=$3 libdir=$4 tools=$5 user=$6 password=$7 otp_secret=${8:-}
case $otp_secret in
  *[!A-Za-z2-7=]*) echo "$0: OTP_SECRET must be base32" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
examples=$(dirname "$here")

case $user in
  *[!a-z0-9_-]* | "" | [!a-z]*) echo "$0: user must be [a-z][a-z0-9_-]*" >&2; exit 2 ;;
esac
case $password in
  *:* | *"
"* | "") echo "$0: the password may not be empty or hold ':' or a line feed" >&2; exit 2 ;;
esac

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The strings file path is built in a 64-byte buffer: "<www>/texts/xxx/strings"
# must stay below 64 characters, so www/ may have at most 45.
www=$dir/www
if [ ${#www} -gt 45 ]; then
  echo "$0: $www is too long for the UI strings path (at most 45 characters)" >&2
  exit 2
fi

pam_wrapper_lib=$(for d in /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib; do
  [ -e "$d/libpam_wrapper.so" ] && { echo "$d/libpam_wrapper.so"; break; }; done)
pam_matrix=$(for d in /usr/lib/x86_64-linux-gnu/pam_wrapper /usr/lib64/pam_wrapper \
  /usr/lib/pam_wrapper; do [ -e "$d/pam_matrix.so" ] && { echo "$d/pam_matrix.so"; break; }; done)
if [ -z "$pam_wrapper_lib" ] || [ -z "$pam_matrix" ]; then
  echo "$0: pam_wrapper and pam_matrix are needed (Debian package libpam-wrapper)" >&2
  exit 2
fi

root=$dir/root
rm -rf "$root" "$www" "$dir/pam"
mkdir -p "$root/etc" "$root/etc.defaults" "$root/tmp" "$root/usr/velk/bin" \
  "$root/usr/velk/etc/private" "$root/usr/velk/etc.defaults" "$root/usr/velk/etc/ssl" \
  "$root/usr/velk/etc/user.data" "$dir/pam" "$www/static" "$dir/store" "$dir/log" \
  "$dir/upload-tmp" "$dir/run/clients" "$dir/run/ended"
chmod 1777 "$root/tmp"

# ---- accounts ------------------------------------------------------------
guest=$user-guest
cat >"$root/etc/passwd" <<EOF
root:x:0:0:root:/root:/bin/sh
$user:x:1001:1001:Demo administrator:/home/$user:/bin/sh
$guest:x:1002:1002:Demo user:/home/$guest:/bin/sh
EOF
cat >"$root/etc/group" <<EOF
root:x:0:
administrators:x:101:$user
users:x:100:$user,$guest
$user:x:1001:
$guest:x:1002:
EOF
# Passwords are PAM's business (pam_matrix below); shadow only says that
# neither account expires.
cat >"$root/etc/shadow" <<EOF
root:!:19000:0:99999:7:::
$user:!:19000:0:99999:7:::
$guest:!:19000:0:99999:7:::
EOF
chmod 0600 "$root/etc/shadow"
otp_user=$user-otp
if [ -n "$otp_secret" ]; then
  echo "$otp_user:x:1003:1003:Demo user with one-time codes:/home/$otp_user:/bin/sh" \
    >>"$root/etc/passwd"
  echo "$otp_user:x:1003:" >>"$root/etc/group"
  echo "$otp_user:!:19000:0:99999:7:::" >>"$root/etc/shadow"
  mkdir -p "$root/usr/velk/etc/private/otp"
  chmod 0700 "$root/usr/velk/etc/private/otp"
  (umask 077 && echo "$otp_secret" >"$root/usr/velk/etc/private/otp/$otp_user")
fi

# ---- PAM through pam_wrapper ----------------------------------------------
# The login program authenticates under the service "velkdemo". pam_matrix
# reads "user:password:service" lines.
umask 077
{
  printf '%s:%s:velkdemo\n%s:%s:velkdemo\n' "$user" "$password" "$guest" "$password"
  [ -z "$otp_secret" ] || printf '%s:%s:velkdemo\n' "$otp_user" "$password"
} >"$dir/pam/passdb"
umask 022
cat >"$dir/pam/velkdemo" <<EOF
auth required $pam_matrix passdb=$dir/pam/passdb
account required $pam_matrix passdb=$dir/pam/passdb
EOF
# Any other service name is refused.
printf 'auth required pam_deny.so\naccount required pam_deny.so\n' >"$dir/pam/other"

# ---- settings -----------------------------------------------------------------
cat >"$root/etc.defaults/VERSION" <<EOF
majorversion="5"
minorversion="0"
buildnumber="100"
smallfixnumber="0"
builddate="2026/12/22"
EOF
cat >"$root/etc.defaults/velkinfo.conf" <<EOF
supplang="enu,ger"
language="def"
unique="velkdemo"
EOF
# Failed logins: 5 within 10 minutes block an address for 30 minutes.
cat >"$root/usr/velk/etc/autoblock.conf" <<EOF
attempts="5"
within_minutes="10"
block_minutes="30"
EOF
# language "def": the browser's Accept-Language decides (among supplang).
# demo_store: where upload.cgi keeps each user's files; demo_part_max_hours:
# after how long without a new piece a sliced upload's piece file goes.
# demo_clients, demo_client_max: the programs' count of concurrent requests
# per client address (demo.c), and its limit. demo_ended: where the reason
# an ended session's next request is told waits (demo.c);
# demo_sessions_per_user: the most sessions one user may hold, the least
# recently active going first (login.c; 0: no limit).
cat >"$root/etc/velkinfo.conf" <<EOF
language="def"
session_timeout="15"
manager="Demo administrator"
demo_store="$dir/store"
demo_part_max_hours="24"
demo_clients="$dir/run/clients"
demo_client_max="8"
demo_ended="$dir/run/ended"
demo_sessions_per_user="20"
EOF
# The demo's server faces its clients directly: no address is a proxy whose
# X-Forwarded-For is believed, so a client cannot name another address and
# get that one blocked. A site behind a reverse proxy lists the proxy's
# address here (comma-separated), and only that.
# Passkeys: the browser allows WebAuthn only in a secure context, which
# plain HTTP is for localhost alone; the pages must be opened as
# http://localhost:PORT, the one origin allowed. A passkey signs in without
# a password, and takes the one-time code's place for the account with one.
cat >"$root/usr/velk/etc/login.conf" <<EOF
trusted_proxies=""
passkey_rp_id="localhost"
passkey_rp_name="Demo NAS"
passkey_origins="http://localhost:$port"
passkey_passwordless="yes"
passkey_second_factor="yes"
EOF
# Request tokens: every request of a signed-in session must carry its token,
# except the plain page loads listed here (GET or HEAD with exactly this
# query). Forms and scripts of the pages send the token.
cat >"$root/usr/velk/etc.defaults/token.whitelist" <<EOF
$www/session.cgi?
$www/upload.cgi?
$www/admin.cgi?
$www/admin.cgi?done=ended
$www/admin.cgi?done=unblocked
$www/hello.cgi?
EOF

# ---- platform commands ----------------------------------------------------------
ln -sf "$(command -v openssl)" "$root/usr/velk/bin/openssl"
if [ -x "$tools/velkautoblock" ]; then
  # The library starts its commands with a fixed environment, without the
  # site's LD_LIBRARY_PATH: the staged command is told here where its
  # platform library is.
  rm -f "$root/usr/velk/bin/velkautoblock"
  printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "'$libdir'" "'$tools/velkautoblock'" \
    > "$root/usr/velk/bin/velkautoblock"
  chmod 0755 "$root/usr/velk/bin/velkautoblock"
else
  echo "$0: warning: $tools/velkautoblock not found; failed logins will not be counted" >&2
fi

# ---- the site --------------------------------------------------------------------
for prog in index session upload logout admin passkey hello; do
  cp "$cgibin/$prog.cgi" "$www/$prog.cgi"
done
if [ ! -x "$cgibin/cgi-wrap" ]; then
  echo "$0: $cgibin/cgi-wrap is missing (staged by examples/server/stage.sh)" >&2
  exit 2
fi
cp "$cgibin/cgi-wrap" "$dir/cgi-wrap"
cp -R "$examples/www/texts" "$www/texts"
cp "$examples/www/static/"* "$www/static/"

# ---- lighttpd ---------------------------------------------------------------------
extra_env=""
if [ -n "${VELKCGI_EXTRA_ENV:-}" ]; then
  extra_env=$(printf '%s\n' "$VELKCGI_EXTRA_ENV" | while IFS= read -r line; do
    [ -n "$line" ] || continue
    value=$(printf '%s' "${line#*=}" | sed "s|@LOG@|$dir/log|g")
    printf '  "%s" => "%s",\n' "${line%%=*}" "$value"
  done)
fi
cat >"$dir/lighttpd.conf" <<EOF
# Generated by examples/server/prepare.sh for the libvelkcgi demo.
server.modules = ("mod_access", "mod_setenv", "mod_cgi", "mod_accesslog")
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$www"
server.errorlog = "$dir/log/lighttpd.error.log"
accesslog.filename = "$dir/log/access.log"
server.breakagelog = "$dir/log/cgi.stderr.log"
server.upload-dirs = ("$dir/upload-tmp")
# Bounded requests: a client that sends nothing for 60 seconds is dropped,
# and so is one that takes no part of the answer for 120 seconds; a CGI
# program that neither reads nor writes for an hour is ended (uploads over
# slow links are real). The programs themselves refuse more than
# demo_client_max concurrent requests of one client address (velkinfo.conf),
# but only once a request has reached them: a client that trickles its
# headers a byte at a time resets the idle time-out with every byte, so
# lighttpd keeps room for far more connections than a few such clients take
# (64 of them from one address held every connection of a limit of 64). A
# lighttpd built with mod_evasive caps them per address as well
# (evasive.max-conns-per-ip); Debian's has none, where the firewall does it
# (see docs/deploy.md).
server.max-read-idle = 60
server.max-write-idle = 120
server.max-connections = 1024
server.max-fds = 4096
cgi.limits = ("read-timeout" => 3600, "write-timeout" => 3600)
# Bodies go to the CGI program as they arrive (uploads stream).
server.stream-request-body = 2
server.max-request-size = 0
index-file.names = ("index.cgi")
mimetype.assign = (
  ".html" => "text/html; charset=utf-8",
  ".js" => "text/javascript; charset=utf-8",
  ".css" => "text/css; charset=utf-8",
)
# Every program runs through the wrapper (cgi_wrap.c): a /tmp of its own,
# with the directories it needs bound back, and pam_wrapper preloaded into
# the login program only (index.cgi), so that no two processes share
# pam_wrapper's working directory.
cgi.assign = (".cgi" => "$dir/cgi-wrap")
# The UI strings are read by the programs, not served.
\$HTTP["url"] =~ "^/texts/" { url.access-deny = ("") }
# The CGI environment (RFC 3875) gets the demo root, and the wrapper its
# settings (it removes them before the program runs).
setenv.add-environment = (
$extra_env
  "VELKCGI_ROOT" => "$root",
  "VELKCGI_LOG" => "$dir/log/velkcgi.log",
  "LD_LIBRARY_PATH" => "$libdir",
  "PATH" => "/usr/bin:/bin",
  "VELKDEMO_KEEP" => "$dir:$libdir:$tools",
  "VELKDEMO_PAM_PROGRAMS" => "index.cgi passkey.cgi",
  "VELKDEMO_PAM_PRELOAD" => "$pam_wrapper_lib",
  "VELKDEMO_PAM_SERVICE_DIR" => "$dir/pam",
  "VELKDEMO_NOTE_DIR" => "$dir/log",
)
EOF
