#!/usr/bin/env bash
# The Debian packages: builds libvelkcgi5, libvelkcgi-dev, velkcgi-standin and
# velkwarm from the tracked files with dpkg-buildpackage, checks them with lintian
# (no error), installs them with dpkg into a throw-away copy of this machine
# (an overlay of / in a private mount namespace: nothing on the machine
# changes), and there lays out the machine with velkcgi-layout, builds the
# README's example with pkg-config and runs it as a CGI program.
#
# Needs root (dpkg, mount namespaces). Outside CI a machine without them
# skips with a message; in CI (CI=true) that is a failure.
set -uo pipefail

repo=${VELKCGI_SOURCE_DIR:?}
jobs=${VELKCGI_JOBS:-2}
version=$(sed -n '1s/^libvelkcgi (\([^)]*\)).*/\1/p' "$repo/debian/changelog")

skip() {
  if [ "${CI:-}" = true ]; then
    echo "debian: $1 (a failure in CI)" >&2
    exit 1
  fi
  echo "debian: skipped: $1"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "not root"
for tool in dpkg-buildpackage dh lintian unshare; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done

work=$(mktemp -d /tmp/velkdeb.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/libvelkcgi-$version
mkdir -p "$src"
(cd "$repo" && git ls-files -co --exclude-standard -z | grep -zv '^build' |
  tar --null -T - -cf -) | tar -xf - -C "$src" || { echo "debian: copying the source failed" >&2; exit 1; }

echo "debian: dpkg-buildpackage in $src"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -us -uc -b \
    >"$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log" >&2
  echo "debian: dpkg-buildpackage failed" >&2
  exit 1
fi
changes=$(ls "$work"/*.changes)
echo "debian: lintian"
if ! lintian --fail-on error --suppress-tags-from-file /dev/null "$changes"; then
  echo "debian: lintian reports errors" >&2
  exit 1
fi

debs=()
for p in libvelkcgi5 libvelkcgi-dev velkcgi-standin velkwarm; do
  debs+=("$work/${p}_${version}_$(dpkg --print-architecture).deb")
done
sed -n '/^```c/,/^```/p' "$repo/README.md" | sed '1d;$d' >"$work/hello.c"
[ -s "$work/hello.c" ] || { echo "debian: no C example in README.md" >&2; exit 1; }

cat >"$work/inside.sh" <<'EOF'
set -eu
work=$1; shift
dpkg -i "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }
cd "$work"
# systemd-tmpfiles made the store at install, for the packages' CGI user.
if command -v systemd-tmpfiles >/dev/null; then
  for d in /usr/velk/etc/private/session /usr/velk/etc/private/autoblock; do
    [ "$(stat -c '%U %a' "$d" 2>&1)" = "www-data 700" ] ||
      { echo "$d after install: $(stat -c '%U %a' "$d" 2>&1)" >&2; exit 1; }
  done
fi
cc -o hello.cgi hello.c $(pkg-config --cflags --libs velkcgi)
if readelf -d hello.cgi | grep -q RUNPATH; then echo "hello.cgi has a runpath" >&2; exit 1; fi
cgi() {
  env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING=page=1 \
    REMOTE_ADDR=127.0.0.1 SCRIPT_NAME=/hello.cgi ./hello.cgi >"$1.out" 2>"$1.err"
}
velkcgi-layout --create --user "$(id -un)"
velkcgi-layout --check --user "$(id -un)"
# No session cookie: the login redirect.
cgi after
grep -q 'index.cgi' after.out || { echo "no login redirect:"; cat after.out after.err; exit 1; } >&2
if grep -q '^Status: 500' after.out || [ ! -s after.out ]; then
  echo "after the layout:"; cat after.out after.err; exit 1
fi >&2
test -x /usr/sbin/velkwarm || { echo "velkwarm is not installed" >&2; exit 1; }
for unit in velkwarm.socket velkwarm.service; do
  [ -f "/lib/systemd/system/$unit" ] || [ -f "/usr/lib/systemd/system/$unit" ] ||
    { echo "$unit is not installed" >&2; exit 1; }
done
grep -q '^ExecStart=/usr/sbin/velkwarm --modules /usr/velk/warm' \
  /lib/systemd/system/velkwarm.service /usr/lib/systemd/system/velkwarm.service 2>/dev/null ||
  { echo "velkwarm.service does not start velkwarm" >&2; exit 1; }
mandoc -Tutf8 /usr/share/man/man3/velkcgi.3.gz | grep -q 'velkcgi' ||
  { echo "velkcgi(3) does not render" >&2; exit 1; }
echo "debian: the README example runs against the installed packages:"
sed 's/^/  /' after.out | head -n 5
command -v velkautoblock >/dev/null || { echo "velkautoblock is not on PATH" >&2; exit 1; }
# Purge: what the packages and the layout step made goes, what the
# administrator changed stays.
echo 'session_timeout="30"' >>/etc/velkinfo.conf
mkdir -p /usr/velk/etc/private/otp
echo SECRET >/usr/velk/etc/private/otp/someone
dpkg --purge velkwarm velkcgi-standin libvelkcgi-dev libvelkcgi5 >>"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; exit 1; }
for gone in /usr/velk/etc/private/session /usr/velk/etc/private/autoblock /usr/velk/etc/user.data \
    /usr/velk/bin /var/log/velk /etc/velkinfo.conf.lock /etc.defaults/velkinfo.conf; do
  if [ -e "$gone" ] || [ -L "$gone" ]; then echo "left after purge: $gone" >&2; exit 1; fi
done
grep -q 'session_timeout="30"' /etc/velkinfo.conf ||
  { echo "purge removed the administrator's /etc/velkinfo.conf" >&2; exit 1; }
test -f /usr/velk/etc/private/otp/someone ||
  { echo "purge removed the administrator's one-time-code secrets" >&2; exit 1; }
echo "debian: purged; kept what the administrator changed"
EOF

echo "debian: installing into a throw-away root"
unshare -m --propagation private bash -c '
  set -e
  work=$1; shift
  mkdir -p "$work/ov"
  mount -t tmpfs velkdeb "$work/ov"
  mkdir -p "$work/ov/upper" "$work/ov/work" "$work/ov/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/ov/upper,workdir=$work/ov/work" \
    "$work/ov/root"
  for d in proc dev sys; do mount --rbind "/$d" "$work/ov/root/$d"; done
  mkdir -p "$work/ov/root$work"
  mount --bind "$work" "$work/ov/root$work"
  exec chroot "$work/ov/root" sh "$work/inside.sh" "$work" "$@"
' velkdeb "$work" "${debs[@]}" || { echo "debian: the installed packages failed" >&2; exit 1; }
