#!/bin/sh
# Installs a built tree of the library into a staging directory with
# DESTDIR, then builds the sample CGI programs against that installation
# through its pkg-config file, exactly as a program of the appliance would
# be built.
#
# usage: stage.sh BUILD_DIR STAGE_DIR
#   BUILD_DIR  a configured and built tree of the library
#   STAGE_DIR  receives dest/ (the installation), cgi/ (the programs' build
#              tree, *.cgi at its top) and env, a file of lines:
#                LIBDIR=...    where libvelkcgi.so.5 was installed
#                TOOLSDIR=...  where the stand-in's velkautoblock is
#                CGIDIR=...    where the *.cgi programs are, and cgi-wrap,
#                              the wrapper the server runs them through
#                EXTRA_ENV=... one NAME=value for the CGI environment (may repeat)
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR STAGE_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
stage=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
examples=$(dirname "$here")

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1
}

# Only a test build moves its fixed paths below VELKCGI_ROOT; an installed
# build would use the machine's own /etc and /usr/velk.
if [ "$(cache_value VELKCGI_TEST_BUILD)" != "ON" ]; then
  echo "$0: $build is not a test build (configure it with -DVELKCGI_TEST_BUILD=ON)" >&2
  exit 1
fi

# ---- install ----------------------------------------------------------------
# Incremental: files that are already up to date stay as they are, so a
# server running from an earlier staging keeps working.
DESTDIR="$stage/dest" cmake --install "$build" >"$stage/install.log" 2>&1 || {
  cat "$stage/install.log" >&2
  echo "$0: cmake --install failed" >&2
  exit 1
}
pc=$(find "$stage/dest" -name velkcgi.pc -path '*/pkgconfig/*' | head -n 1)
if [ -z "$pc" ]; then
  echo "$0: the installation holds no velkcgi.pc" >&2
  exit 1
fi
pcdir=$(dirname "$pc")
libdir=$(dirname "$pcdir")

# A pkg-config file with an absolute prefix names the final place, not the
# staging one: let pkg-config put the staging directory in front.
PKG_CONFIG_PATH=$pcdir
export PKG_CONFIG_PATH
prefix=$(pkg-config --variable=prefix velkcgi)
case $prefix in
  "$stage/dest"*) unset PKG_CONFIG_SYSROOT_DIR || true ;;
  *) PKG_CONFIG_SYSROOT_DIR=$stage/dest; export PKG_CONFIG_SYSROOT_DIR ;;
esac

# ---- the programs -------------------------------------------------------------
cflags=""
extra_env=""
if [ "$(cache_value VELKCGI_SANITIZE)" = "ON" ]; then
  # A sanitized library needs sanitized programs; pam_wrapper is preloaded
  # ahead of the sanitizer runtime.
  cflags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  # pam_wrapper loads libpam with RTLD_DEEPBIND unless told not to (it reads
  # the variable under this name), and the sanitizer runtime refuses that.
  # pam_wrapper's own start-up strings count as leaked in a process forked
  # after it started (velkwarm's requests, whose environment enables it):
  # its allocations alone are not reported.
  printf 'leak:libpam_wrapper.so\n' >"$stage/lsan.supp"
  extra_env="ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:log_path=@LOG@/asan
UBSAN_OPTIONS=print_stacktrace=1:log_path=@LOG@/ubsan
LSAN_OPTIONS=suppressions=$stage/lsan.supp:print_suppressions=0
UID_WRAPPER_DISABLE_DEEPBIND=1"
fi
compiler=$(cache_value CMAKE_C_COMPILER)
# The linker looks for the library's own NEEDED libvelkplatform.so.1 where an
# installed one would be, not in the staging directory: -rpath-link.
cmake -S "$examples/cgi" -B "$stage/cgi" -DCMAKE_BUILD_TYPE=Debug -DDEMO_WERROR=ON \
  ${compiler:+-DCMAKE_C_COMPILER="$compiler"} -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cflags -Wl,-rpath-link,$libdir" >"$stage/cgi-configure.log" 2>&1 || {
  cat "$stage/cgi-configure.log" >&2
  exit 1
}
cmake --build "$stage/cgi" -j 4 >"$stage/cgi-build.log" 2>&1 || {
  cat "$stage/cgi-build.log" >&2
  exit 1
}

# ---- the CGI wrapper ------------------------------------------------------------
# The web server runs every program through it (a private /tmp each; PAM's
# wrapper preloaded into the login program only). Built without the
# sanitizers: it only prepares and executes the program.
${compiler:-cc} -O2 -Wall -Wextra -Werror -o "$stage/cgi/cgi-wrap.new" "$here/cgi_wrap.c" \
  "$here/private_tmp.c" >"$stage/cgi-wrap-build.log" 2>&1 || {
  cat "$stage/cgi-wrap-build.log" >&2
  exit 1
}
if cmp -s "$stage/cgi/cgi-wrap.new" "$stage/cgi/cgi-wrap"; then
  rm -f "$stage/cgi/cgi-wrap.new"
else
  mv "$stage/cgi/cgi-wrap.new" "$stage/cgi/cgi-wrap"
fi

# ---- the stand-in's tools -------------------------------------------------------
tools=$(find "$stage/dest" -name velkautoblock -type f | head -n 1)
if [ -n "$tools" ]; then
  tools=$(dirname "$tools")
else
  tools=$build/standin
fi

{
  echo "LIBDIR=$libdir"
  echo "TOOLSDIR=$tools"
  echo "CGIDIR=$stage/cgi"
  [ -z "$extra_env" ] || printf '%s\n' "$extra_env" | sed 's/^/EXTRA_ENV=/'
} >"$stage/env.new"
mv "$stage/env.new" "$stage/env"
