#!/usr/bin/env bash
# The library as a user deploys it: a NON-test build (fixed paths as written)
# installed with `cmake --install`, laid out with velkcgi-layout, and the
# sample CGI programs with the README's example served by a real web server
# from Debian. Everything runs in a private mount namespace whose root is an
# overlay of the machine's (its writes land in a tmpfs), with fresh tmpfs
# file systems on /tmp, /usr/velk and /var/log/velk: the machine's own files
# are never touched (checked at the end).
#
# usage: deployed.sh SERVER SOURCE_DIR WORK_DIR CC CXX
#   SERVER     lighttpd (mod_cgi), nginx (with fcgiwrap), apache (httpd
#              with mod_cgid) or warm (lighttpd with mod_fastcgi in front of
#              velkwarm, its socket handed over as systemd would; the
#              README's examples, plain CGI programs, through mod_cgi)
#   SOURCE_DIR the repository
#   WORK_DIR   where the non-test build is made (shared by the servers)
#   CC CXX     the compilers
#
# Steps, in the namespace: install (with the stand-in, which plays the
# platform) and ldconfig; build the README example through pkg-config and
# through find_package, the sample programs through pkg-config; start the
# server on a free loopback port; a request before the layout step answers
# 500 and the reason is in the server's error log; the layout step (check,
# create, check, create again changes nothing); then sign in, the session
# page, the README example signed in, an upload, sign out, then five wrong
# passwords that block the address. docs/deploy.md
# describes each server's configuration as used here.
#
# Exit status: 0 passed, 1 failed, 77 skipped (only where mount namespaces
# are not allowed, and never when CI is set).
set -euo pipefail
self=$(readlink -f "$0")

if [ "${1:-}" = --in-namespace ]; then
  stage=namespace
  shift
elif [ "${1:-}" = --in-root ]; then
  stage=root
  shift
else
  stage=host
fi
[ $# -eq 5 ] || {
  echo "usage: $0 SERVER SOURCE_DIR WORK_DIR CC CXX" >&2
  exit 2
}
server=$1 src=$2 work=$3 cc=$4 cxx=$5

fail() {
  echo "FAILED: $*"
  exit 1
}
skip() {
  if [ -n "${CI:-}" ]; then fail "$* (CI allows no skip)"; fi
  echo "SKIPPED: $*"
  exit 77
}

# ============================================================================
# On the host: the build, the namespace, and the check that nothing changed.
# ============================================================================
if [ "$stage" = host ]; then
  case $server in
    lighttpd) needed=(lighttpd) ;;
    nginx) needed=(nginx fcgiwrap) ;;
    apache) needed=(apache2) ;;
    warm) needed=(lighttpd python3) ;;
    *) fail "unknown server $server" ;;
  esac
  for cmd in "${needed[@]}" curl unshare chroot setpriv perl; do
    PATH=$PATH:/usr/sbin:/sbin command -v "$cmd" >/dev/null || fail "$cmd is not installed"
  done
  [ "$(id -u)" -eq 0 ] || skip "a private mount namespace needs root here"
  unshare --mount --propagation private true 2>/dev/null ||
    skip "mount namespaces are not allowed here"
  grep -qw overlay /proc/filesystems || skip "no overlay file system"

  mkdir -p "$work"
  build=$work/build
  generator=()
  if command -v ninja >/dev/null; then generator=(-G Ninja); fi
  # One build for every server (a lock, then an up-to-date check).
  (
    flock 9
    # (A tree configured before velkwarm was part of it is configured again.)
    if [ ! -f "$build/CMakeCache.txt" ] ||
      grep -q '^VELKCGI_BUILD_WARM:BOOL=OFF' "$build/CMakeCache.txt"; then
      cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVELKCGI_TEST_BUILD=OFF \
        -DVELKCGI_INSTALL_STANDIN=ON -DVELKCGI_BUILD_WARM=ON -DCMAKE_INSTALL_PREFIX=/usr/local \
        >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
    fi
    nice cmake --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1 ||
      { tail -50 "$work/build.log"; exit 1; }
  ) 9>"$work/.build.lock" || fail "the non-test build failed"

  # What the suite must leave as it is.
  watched=(/usr/velk /var/log/velk /etc/velkinfo.conf /etc/velkinfo.conf.lock /etc.defaults
    /etc/passwd /etc/group /etc/shadow /etc/pam.d /etc/ld.so.cache /usr/local/lib /usr/local/include
    /usr/local/sbin /var/www /srv)
  snapshot() { { find "${watched[@]}" -maxdepth 2 -printf '%p %m %U %s %T@\n' 2>/dev/null || true; } | sort; }
  before=$(snapshot)
  top=$work/ns.$server.$$
  mkdir -p "$top"
  rc=0
  unshare --mount --propagation private -- bash "$self" --in-namespace "$server" "$src" "$top" \
    "$cc" "$cxx" || rc=$?
  rmdir "$top" 2>/dev/null || true
  [ "$(snapshot)" = "$before" ] || {
    diff <(echo "$before") <(snapshot) || true
    fail "the machine's files changed"
  }
  exit "$rc"
fi

# ============================================================================
# In the namespace: an overlay of the machine's root, entered with chroot.
# ============================================================================
if [ "$stage" = namespace ]; then
  top=$work
  mount -t tmpfs -o mode=0755 velk-deployed "$top"
  mkdir "$top/upper" "$top/work" "$top/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
  for fs in proc sys dev; do mount --rbind "/$fs" "$top/root/$fs"; done
  exec chroot "$top/root" bash "$self" --in-root "$server" "$src" "$(dirname "$top")/build" "$cc" "$cxx"
fi

# ============================================================================
# In the private root.
# ============================================================================
build=$work
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset LD_LIBRARY_PATH LD_PRELOAD PKG_CONFIG_PATH VELKCGI_ROOT VELKCGI_LOG
cd /
# The source and build trees may lie below /tmp (a clone made there): they
# are bound back into the private /tmp at their own paths.
keep=()
for d in "$src" "$build"; do
  case $d in /tmp/*) keep+=("$d") ;; esac
done
held=$(mktemp -d /run/velk-keep.XXXXXX)
for i in "${!keep[@]}"; do mkdir "$held/$i" && mount --bind "${keep[$i]}" "$held/$i"; done
mount -t tmpfs -o mode=1777 velk-tmp /tmp
for i in "${!keep[@]}"; do mkdir -p "${keep[$i]}" && mount --bind "$held/$i" "${keep[$i]}"; done
mkdir -p /usr/velk /var/log/velk
mount -t tmpfs -o mode=0755 velk-usr /usr/velk
mount -t tmpfs -o mode=0755 velk-log /var/log/velk

site=/srv/velk-deployed
www=/var/www/velk
logs=$site/log
mkdir -p "$site" "$www" "$logs"
cgi_user=www-data
id "$cgi_user" >/dev/null 2>&1 || fail "no account $cgi_user"
chown "$cgi_user:" "$logs"

pids=()
groups=()
stop_all() {
  local pid i kids kid
  for pid in "${groups[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  groups=()
  for pid in "${pids[@]}"; do
    # A server's own children go too: fcgiwrap's workers outlive their
    # parent otherwise.
    kids=$(pgrep -P "$pid" || true)
    kill -TERM "$pid" 2>/dev/null || continue
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for kid in $kids; do kill -TERM "$kid" 2>/dev/null || true; done
  done
  pids=()
}
show_logs() {
  local f
  for f in "$logs"/*; do
    [ -f "$f" ] || continue
    echo "---- $f"
    tail -c 6000 "$f"
  done
}
trap 'rc=$?; stop_all; [ "$rc" -eq 0 ] || show_logs' EXIT

checks=0
check() { # check WHAT COMMAND...: runs the command, fails with WHAT if it fails
  local what=$1
  shift
  checks=$((checks + 1))
  "$@" || fail "$what"
}
contains() { # contains TEXT NEEDLE
  case $1 in *"$2"*) return 0 ;; esac
  echo "---- expected to find: $2"
  echo "---- in:"
  printf '%s\n' "$1" | head -c 4000
  return 1
}

# ---- install, as a user of an ordinary machine does -------------------------
cmake --install "$build" >"$site/install.log" 2>&1 || fail "cmake --install: $(tail -5 "$site/install.log")"
ldconfig
check "the loader cache finds the library" contains "$(ldconfig -p)" "libvelkcgi.so.5 "
check "the loader cache finds the stand-in" contains "$(ldconfig -p)" "libvelkplatform.so.1 "

# The README's example, through pkg-config and through find_package.
sed -n '/^```c$/,/^```$/p' "$src/README.md" | sed '1d;$d' >"$site/hello.c"
cc_out=$("$cc" -std=c99 -Wall -Wextra -Werror -o "$site/hello.cgi" "$site/hello.c" \
  $(pkg-config --cflags --libs velkcgi) 2>&1) || fail "README example with pkg-config: $cc_out"
mkdir -p "$site/hello-cmake"
cp "$site/hello.c" "$site/hello-cmake/"
cat >"$site/hello-cmake/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(hello C)
find_package(velkcgi 5 REQUIRED)
add_executable(hello hello.c)
target_link_libraries(hello PRIVATE velkcgi::velkcgi)
EOF
# (Without the build tree's runpath CMake would give it: as an installed
# program, it finds the library through the loader cache.)
(cmake -S "$site/hello-cmake" -B "$site/hello-cmake/b" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_SKIP_BUILD_RPATH=ON &&
  cmake --build "$site/hello-cmake/b") >"$site/hello-cmake.log" 2>&1 ||
  fail "README example with find_package: $(tail -20 "$site/hello-cmake.log")"
for prog in "$site/hello.cgi" "$site/hello-cmake/b/hello"; do
  check "$prog has no runpath" test -z "$(readelf -d "$prog" | grep -E 'R(UN)?PATH' || true)"
done

# The sample programs, through pkg-config (examples/cgi/CMakeLists.txt).
(cmake -S "$src/examples/cgi" -B "$site/cgi" -DCMAKE_C_COMPILER="$cc" -DDEMO_WERROR=ON &&
  cmake --build "$site/cgi") >"$site/cgi.log" 2>&1 ||
  fail "building the sample programs: $(tail -20 "$site/cgi.log")"

# ---- the site ---------------------------------------------------------------
for prog in index session upload logout; do cp "$site/cgi/$prog.cgi" "$www/"; done
cp "$site/hello.cgi" "$www/hello.cgi"
cp "$site/hello-cmake/b/hello" "$www/hello-cmake.cgi"
cp -R "$src/examples/www/texts" "$www/texts"
mkdir -p "$www/static"
cp "$src/examples/www/static/"* "$www/static/"

# Accounts, as docs/deploy.md's recipe for real sign-ins makes them: the
# platform reads the machine's passwd and group files, an administrator is
# a member of "administrators", and PAM checks the password with pam_unix
# against /etc/shadow (no pam_wrapper: the CGI programs get no preload).
password=deployed-Secret-1
groupadd administrators
useradd --no-create-home --shell /usr/sbin/nologin --groups administrators demo
useradd --no-create-home --shell /usr/sbin/nologin demo-guest
printf 'demo:%s\ndemo-guest:%s\n' "$password" "$password" | chpasswd
# The library's own PAM service, and the sample programs' (which name theirs).
printf 'auth    required pam_unix.so\naccount required pam_unix.so\n' >/etc/pam.d/webui
echo '@include webui' >/etc/pam.d/velkdemo
# pam_unix checks another account's password only where it can read
# /etc/shadow: as root, or in the group shadow (its helper unix_chkpwd only
# checks the password of the account that runs it). The servers take the
# CGI user's groups when they start.
usermod --append --groups shadow "$cgi_user"
store=$site/store
mkdir -p "$store"
chown "$cgi_user:" "$store"

# The CGI environment every server passes on (besides RFC 3875's).
cgi_env=(
  "PATH=/usr/bin:/bin"
)

port=$(perl -MIO::Socket::INET -e \
  'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport')

# ---- the servers ------------------------------------------------------------
start_lighttpd() {
  local env_lines="" kv
  for kv in "${cgi_env[@]}"; do env_lines+="  \"${kv%%=*}\" => \"${kv#*=}\","$'\n'; done
  cat >"$site/lighttpd.conf" <<EOF
server.modules = ("mod_access", "mod_setenv", "mod_cgi", "mod_accesslog")
server.bind = "127.0.0.1"
server.port = $port
server.username = "$cgi_user"
server.groupname = "$cgi_user"
server.document-root = "$www"
server.errorlog = "$logs/error.log"
# The CGI programs' standard error: a daemon lighttpd sends it here, and
# without this line nowhere (a file of its own: not the errorlog's).
server.breakagelog = "$logs/cgi-stderr.log"
server.pid-file = "$site/lighttpd.pid"
accesslog.filename = "$logs/access.log"
server.upload-dirs = ("$site/upload-tmp")
server.stream-request-body = 2
server.max-request-size = 0
server.max-read-idle = 60
server.max-write-idle = 360
index-file.names = ("index.cgi")
mimetype.assign = (".html" => "text/html", ".js" => "text/javascript", ".css" => "text/css")
cgi.assign = (".cgi" => "")
\$HTTP["url"] =~ "^/texts/" { url.access-deny = ("") }
setenv.set-environment = (
$env_lines)
EOF
  mkdir -p "$site/upload-tmp"
  chown "$cgi_user:" "$site/upload-tmp"
  # As a daemon, as a system's lighttpd runs (in the foreground it keeps its
  # own standard error for the programs').
  lighttpd -f "$site/lighttpd.conf" >"$logs/server.out" 2>&1 || fail "lighttpd did not start"
  pids+=("$(cat "$site/lighttpd.pid")")
}

start_nginx() {
  local params="" kv
  for kv in "${cgi_env[@]}"; do params+="    fastcgi_param ${kv%%=*} \"${kv#*=}\";"$'\n'; done
  mkdir -p "$site/nginx"
  chown "$cgi_user:" "$site/nginx"
  # -f: the programs' standard error goes to nginx (its error log), not to
  # fcgiwrap's own.
  # A session of its own: its workers are stopped as its process group.
  setsid setpriv --reuid="$cgi_user" --regid="$cgi_user" --init-groups \
    fcgiwrap -f -c 4 -s "unix:$site/nginx/fcgiwrap.sock" >"$logs/fcgiwrap.out" 2>&1 &
  pids+=($!)
  groups+=($!)
  cat >"$site/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
user $cgi_user;
pid $site/nginx.pid;
error_log $logs/error.log info;
events { worker_connections 64; }
http {
  access_log $logs/access.log;
  client_body_temp_path $site/nginx/body;
  proxy_temp_path $site/nginx/proxy;
  fastcgi_temp_path $site/nginx/fastcgi;
  uwsgi_temp_path $site/nginx/uwsgi;
  scgi_temp_path $site/nginx/scgi;
  types { text/html html; text/javascript js; text/css css; }
  server {
    listen 127.0.0.1:$port;
    root $www;
    index index.cgi;
    client_max_body_size 0;
    location ^~ /texts/ { deny all; }
    location ~ \\.cgi\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
$params      fastcgi_request_buffering off;
      fastcgi_buffering off;
      fastcgi_read_timeout 3600s;
      fastcgi_send_timeout 3600s;
      fastcgi_pass unix:$site/nginx/fcgiwrap.sock;
    }
  }
}
EOF
  for i in $(seq 50); do [ -S "$site/nginx/fcgiwrap.sock" ] && break; sleep 0.1; done
  [ -S "$site/nginx/fcgiwrap.sock" ] || fail "fcgiwrap did not start: $(cat "$logs/fcgiwrap.out")"
  nginx -c "$site/nginx.conf" -e "$logs/error.log" >"$logs/server.out" 2>&1 &
  pids+=($!)
}

start_apache() {
  local env_lines="" kv m
  for kv in "${cgi_env[@]}"; do env_lines+="SetEnv ${kv%%=*} \"${kv#*=}\""$'\n'; done
  local mods=/usr/lib/apache2/modules
  mkdir -p "$site/apache"
  cat >"$site/apache.conf" <<EOF
ServerRoot $site/apache
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $site/apache/httpd.pid
DefaultRuntimeDir $site/apache
$(for m in mpm_event authz_core mime dir env cgid; do echo "LoadModule ${m}_module $mods/mod_$m.so"; done)
User $cgi_user
Group $cgi_user
ErrorLog $logs/error.log
LogLevel warn
LogFormat "%h %l %u %t \"%r\" %>s %b" common
CustomLog $logs/access.log common
TypesConfig $([ -f /etc/mime.types ] && echo /etc/mime.types || echo /dev/null)
ScriptSock $site/apache/cgisock
LimitRequestBody 0
Timeout 3600
DocumentRoot $www
DirectoryIndex index.cgi
<Directory />
  Require all denied
</Directory>
<Directory $www>
  Options +ExecCGI
  AddHandler cgi-script .cgi
  Require all granted
</Directory>
<Directory $www/texts>
  Require all denied
</Directory>
$env_lines
EOF
  apache2 -f "$site/apache.conf" -DFOREGROUND >"$logs/server.out" 2>&1 &
  pids+=($!)
}

start_warm() {
  # The modules where the unit takes them from, root's and writable by no
  # one else; velkwarm as www-data, started as velkwarm.socket and
  # velkwarm.service start it: the socket made by the launcher (root, group
  # www-data, 0660) and handed over in LISTEN_FDS, no --socket.
  mkdir -p /usr/velk/warm
  for prog in index session upload logout; do
    install -m 0644 "$site/cgi/modules/$prog.so" /usr/velk/warm/
  done
  local sock=/run/velkwarm.sock i
  env -i "${cgi_env[@]}" python3 "$src/tests/deployed/handover.py" "$sock" "$cgi_user" 0660 \
    setpriv --reuid="$cgi_user" --regid="$cgi_user" --init-groups \
    /usr/local/sbin/velkwarm --modules /usr/velk/warm --max-children 4 \
    >"$logs/velkwarm.log" 2>&1 &
  pids+=($!)
  for i in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
  [ -S "$sock" ] || fail "velkwarm's socket was not made: $(cat "$logs/velkwarm.log")"
  cat >"$site/lighttpd.conf" <<EOF
server.modules = ("mod_access", "mod_setenv", "mod_cgi", "mod_fastcgi", "mod_accesslog")
server.bind = "127.0.0.1"
server.port = $port
server.username = "$cgi_user"
server.groupname = "$cgi_user"
server.document-root = "$www"
server.errorlog = "$logs/error.log"
server.breakagelog = "$logs/cgi-stderr.log"
server.pid-file = "$site/lighttpd.pid"
accesslog.filename = "$logs/access.log"
server.upload-dirs = ("$site/upload-tmp")
server.stream-request-body = 2
server.max-request-size = 0
server.max-read-idle = 60
server.max-write-idle = 360
index-file.names = ("index.cgi")
mimetype.assign = (".html" => "text/html", ".js" => "text/javascript", ".css" => "text/css")
\$HTTP["url"] =~ "^/texts/" { url.access-deny = ("") }
# The README's examples are plain CGI programs; the sample programs are
# velkwarm's modules, whose environment is velkwarm's own.
\$HTTP["url"] =~ "^/hello" {
  cgi.assign = (".cgi" => "")
  setenv.set-environment = ("PATH" => "/usr/bin:/bin")
} else {
  fastcgi.server = (".cgi" => (("socket" => "$sock", "check-local" => "disable")))
}
EOF
  mkdir -p "$site/upload-tmp"
  chown "$cgi_user:" "$site/upload-tmp"
  lighttpd -f "$site/lighttpd.conf" >"$logs/server.out" 2>&1 || fail "lighttpd did not start"
  pids+=("$(cat "$site/lighttpd.pid")")
}

"start_$server"
base=http://127.0.0.1:$port
up=0
for i in $(seq 100); do
  if curl -s -o /dev/null "$base/static/" 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
[ "$up" = 1 ] || fail "$server did not answer on port $port: $(cat "$logs/server.out" 2>/dev/null)"

# req PATH [CURL ARGS...]: sets status, headers, body (cookie jar $jar).
jar=$site/jar
req() {
  local path=$1
  shift
  status=$(curl -sS -o "$site/body" -D "$site/headers" -w '%{http_code}' -b "$jar" -c "$jar" \
    "$@" "$base$path") || status=000
  headers=$(cat "$site/headers")
  body=$(cat "$site/body")
}
header() { printf '%s\n' "$headers" | tr -d '\r' | sed -n "s/^$1: //Ip" | head -1; }

# ---- before the layout step: a clear 500, the reason in the error log -------
for prog in hello hello-cmake; do
  req "/$prog.cgi"
  check "$prog before the layout answers 500 (got $status)" test "$status" = 500
  check "$prog says why in one line" contains "$body" "hello: the request could not start"
done
# The server writes the program's standard error as it reads it: wait for it.
# (lighttpd keeps the programs' standard error apart: server.breakagelog.)
case $server in
  lighttpd | warm) cgi_errors=$logs/cgi-stderr.log ;;
  *) cgi_errors=$logs/error.log ;;
esac
for i in $(seq 100); do
  grep -q "hello-cmake.cgi: velkcgi:" "$cgi_errors" 2>/dev/null && break
  sleep 0.1
done
errlog=$(cat "$cgi_errors")
check "the reason is in $server's error log" \
  contains "$errlog" "hello.cgi: velkcgi:"
check "the error log names the session directory" \
  contains "$errlog" "Failed to mkdir : /usr/velk/etc/private/session , reason=No such file or directory"

# ---- the layout step --------------------------------------------------------
check "velkcgi-layout is installed" test -x /usr/local/sbin/velkcgi-layout
if out=$(velkcgi-layout --check --user "$cgi_user" 2>&1); then
  fail "--check passed before --create: $out"
fi
check "--check names what is missing" contains "$out" "/usr/velk/etc/private/session is missing"
velkcgi-layout --create --user "$cgi_user" || fail "velkcgi-layout --create failed"
out=$(velkcgi-layout --check --user "$cgi_user" 2>&1) || fail "--check after --create: $out"
layout() {
  find /usr/velk /var/log/velk /etc/velkinfo.conf /etc/velkinfo.conf.lock /etc.defaults \
    -printf '%p %m %u %l %s\n' | sort
}
laid=$(layout)
check "the session store belongs to $cgi_user" \
  contains "$laid" "/usr/velk/etc/private/session 700 $cgi_user"
velkcgi-layout --create --user "$cgi_user" || fail "velkcgi-layout --create (again) failed"
check "a second --create changes nothing" test "$(layout)" = "$laid"
# A store that is not the CGI user's own is refused, and the message names
# the fix (docs/deploy.md quotes it).
chown root: /usr/velk/etc/private/session
req /hello.cgi
check "hello with a store of root's answers 500 (got $status)" test "$status" = 500
fix="(as root, run: velkcgi-layout --create --user $cgi_user)"
for i in $(seq 100); do
  grep -qF "$fix" "$cgi_errors" 2>/dev/null && break
  sleep 0.1
done
check "the error log names the fix" contains "$(cat "$cgi_errors")" \
  "session directory /usr/velk/etc/private/session refused: it must be a directory of uid $(id -u "$cgi_user") (not a link) that group and others cannot write $fix"
velkcgi-layout --create --user "$cgi_user" || fail "velkcgi-layout --create (mending) failed"
check "the fix mends the store" test "$(layout)" = "$laid"
# The site's own settings: the interface language; where uploads go and the
# sample programs' count of concurrent requests per client; no proxy is
# trusted to name the client; the plain page loads that need no request
# token (every other request of a session carries it).
clients=$site/clients
mkdir -p "$clients"
chown "$cgi_user:" "$clients"
printf 'language="enu"\ndemo_store="%s"\ndemo_clients="%s"\ndemo_client_max="8"\n' \
  "$store" "$clients" >>/etc/velkinfo.conf
echo 'trusted_proxies=""' >/usr/velk/etc/login.conf
mkdir -p /usr/velk/etc.defaults
printf '%s\n' "$www/session.cgi?" "$www/upload.cgi?" >/usr/velk/etc.defaults/token.whitelist

# ---- the flows --------------------------------------------------------------
req /
check "the login form (got $status)" test "$status" = 200
check "the login form is there" contains "$body" 'id="login-form"'

req /index.cgi --data-urlencode username=demo --data-urlencode passwd=wrong
check "a wrong password is refused" contains "$body" 'id="login-error"'
attempts=/usr/velk/etc/private/autoblock/attempts
check "the failed sign-in is counted" contains "$(cat "$attempts" 2>&1)" "127.0.0.1 "
check "the auto-block list belongs to $cgi_user" test "$(stat -c %U "$attempts")" = "$cgi_user"

req "/index.cgi?enable_velk_token=yes" --data-urlencode username=demo \
  --data-urlencode "passwd=$password"
check "signing in answers 303 (got $status)" test "$status" = 303
check "signing in goes to the session page" test "$(header Location)" = /session.cgi
token=$(header X-VELK-TOKEN)
check "signing in gives a request token" test -n "$token"
sid=$(awk '$6 == "id" { print $7 }' "$jar" | tail -1)
check "a session cookie" test -n "$sid"
sessions=/usr/velk/etc/private/session/current.users
check "the session is in the machine's store" contains "$(cat "$sessions")" "\"$sid\""
check "the store belongs to $cgi_user" test "$(stat -c %U "$sessions")" = "$cgi_user"

req /session.cgi
check "the session page (got $status)" test "$status" = 200
check "the session page names the user" contains "$body" '<dd id="user">demo</dd>'
check "the connection list shows the session" \
  contains "$body" '<tr class="connection"><td>demo</td><td>127.0.0.1</td>'

for prog in hello hello-cmake; do
  req "/$prog.cgi?page=deployed" -H "X-VELK-TOKEN: $token"
  check "$prog signed in (got $status)" test "$status" = 200
  check "$prog greets the user" test "$body" = "hello demo, you asked for deployed"
done

# An upload of 8 MiB with line breaks and runs of hyphens, streamed.
perl -e 'srand(18); for (1 .. 8192) { my $l = join("", map { chr(int(rand(256))) } 1 .. 1000);
  print $l, "\r\n--", "-" x 20 }' | head -c 8388608 >"$site/big.bin"
req "/upload.cgi?format=json" -H "X-VELK-TOKEN: $token" -F "file=@$site/big.bin;filename=big.bin"
check "the upload is stored (got $status: $body)" \
  test "$body" = '{"ok":true,"done":true,"name":"big.bin","size":8388608}'
check "the stored file is byte for byte the sent one" cmp "$site/big.bin" "$store/demo/big.bin"
check "the stored file belongs to $cgi_user" test "$(stat -c %U "$store/demo/big.bin")" = "$cgi_user"

req /logout.cgi -d "" -H "X-VELK-TOKEN: $token"
check "signing out answers 303 (got $status)" test "$status" = 303
check "signing out goes to the login page" test "$(header Location)" = "/index.cgi?logout=1"
check "the session is gone from the store" test -z "$(grep -F "$sid" "$sessions" || true)"
req /session.cgi -H "Cookie: id=$sid"
check "the old cookie opens nothing" contains "$body" 'top.window.location.replace("/index.cgi'

# ---- auto-block: five wrong passwords from one address block it -------------
for i in 1 2 3 4 5; do
  req /index.cgi --data-urlencode username=demo-guest --data-urlencode passwd="wrong-$i"
  check "wrong password $i is refused" contains "$body" 'id="login-error"'
done
check "five failures are listed" test "$(grep -c '^127\.0\.0\.1 ' "$attempts")" -ge 5
req /index.cgi --data-urlencode username=demo-guest --data-urlencode "passwd=$password"
check "the right password from the blocked address is refused" contains "$body" 'data-why="blocked"'
check "no session for it" test -z "$(grep -F '"demo-guest"' "$sessions" || true)"

if [ "$server" = warm ]; then
  # What lighttpd sends a FastCGI server is all a request's to send.
  check "velkwarm dropped none of lighttpd's variables" \
    test -z "$(grep 'dropped the request parameter' "$logs/velkwarm.log" || true)"
  check "velkwarm serves from the socket handed over" test -S /run/velkwarm.sock
fi

stop_all
echo "deployed under $server: $checks checks passed"
