#!/bin/sh
# Builds the benchmarks in a Release tree and runs them all; writes
# docs/performance.md. Usage, from anywhere:
#
#   bench/run.sh            the full run (about 5 to 10 minutes; needs about
#                           9 GiB free in the scratch directory for the 4 GiB
#                           uploads, which are left out when it is not there)
#   bench/run.sh --quick    small inputs and few runs: checks the harness only
#   bench/run.sh --only store
#                           the session store's figures alone (authorized
#                           requests, the sweep, login, bench/load.sh,
#                           bench/store_load)
#   bench/run.sh --only startup
#                           what every process pays alone (start-up,
#                           hello, the authorized requests without the
#                           sweep)
#   bench/run.sh --only passkey
#                           the logins alone: the password login through PAM
#                           and the passkey sign-in, interleaved
#   bench/run.sh --only params
#                           the form POSTs alone: their peak memory and the
#                           1,000 parameters in a fresh process
#   bench/run.sh --only store|uploads|startup|passkey|params   one part alone
#                           (a partial report)
#   bench/run.sh --max-upload 1024
#                           no upload bodies above 1 GiB (the 4 GiB ones
#                           take most of a full run)
#
# VELKBENCH_BUILD   build tree (default: <repository>/build-bench)
# VELKBENCH_SCRATCH where the inputs and outputs are made (default: the build
#                   tree); the report names its file system. Removed after.
# VELKBENCH_OUT     the report (default: <repository>/docs/performance.md)
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${VELKBENCH_BUILD:-$repo/build-bench}
out=${VELKBENCH_OUT:-$repo/docs/performance.md}

# The programs are measured as installed where a private mount namespace can
# be had (root): the library and the stand-in are installed below
# /usr/local, with /etc and /usr/local overlaid so that nothing of the
# machine changes, and found through the loader cache, as on the appliance.
# Elsewhere they run from the build tree (its runpath names the build
# directories), which the report says.
installed=OFF
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null &&
  grep -qw overlay /proc/filesystems; then
  installed=ON
fi
# Measure what ships: the package is built with Debian's hardening flags
# (debian/rules: hardening=+all), which a plain CMake build does not add.
# Immediate binding and the stack protector cost time at start-up, so the
# figures are taken with them. The flags come from dpkg-buildflags where it
# is installed, else they are those it gives on Debian 12 for amd64.
hard_c="-fstack-protector-strong -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2"
hard_ld="-Wl,-z,relro -Wl,-z,now"
if command -v dpkg-buildflags >/dev/null 2>&1; then
  get() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" |
    sed 's/-g //; s/-O2 //; s/-ffile-prefix-map=[^ ]* //'; }
  hard_c="$(get CFLAGS) $(get CPPFLAGS)"
  hard_ld=$(get LDFLAGS)
fi
echo "hardening flags (as the package): $hard_c $hard_ld"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELKCGI_TEST_BUILD=ON \
  -DVELKCGI_BUILD_TESTS=OFF -DVELKCGI_SANITIZE=OFF -DVELKBENCH_INSTALLED=$installed \
  -DCMAKE_C_FLAGS="$hard_c" -DCMAKE_CXX_FLAGS="$hard_c" \
  -DCMAKE_SHARED_LINKER_FLAGS="$hard_ld" -DCMAKE_EXE_LINKER_FLAGS="$hard_ld" \
  -DCMAKE_MODULE_LINKER_FLAGS="$hard_ld" \
  -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build "$build" -j "$(nproc)"

parent=${VELKBENCH_SCRATCH:-$build}
mkdir -p "$parent"
echo "free space where the inputs go:"
df -h "$parent"
scratch=$(mktemp -d "$parent/velkbench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$repo" status --porcelain -- src include standin bench 2>/dev/null)" ]; then
  commit="$commit (with uncommitted changes)"
fi
mkdir -p "$(dirname "$out")"
quick=0 only=0
for a in "$@"; do
  [ "$a" != --quick ] || quick=1
  [ "$a" != --only ] || only=1
done
set -- "$build/bench/velkbench" --scratch "$scratch" --out "$out" --notes "$repo/bench/notes.md" \
  --commit "$commit" "$@"
if [ "$installed" = OFF ]; then
  "$@" --layout "from the build tree (runpath of the build directories; no namespace here)"
else
  ns=$build/namespace
  mkdir -p "$ns"
  unshare --mount --propagation private sh -c '
    set -e
    ns=$1 build=$2
    shift 2
    mount -t tmpfs velkbench "$ns"
    for d in etc usr/local; do
      n=$(echo "$d" | tr / _)
      mkdir "$ns/$n.upper" "$ns/$n.work"
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$ns/$n.upper,workdir=$ns/$n.work" "/$d"
    done
    cmake --install "$build" --component runtime >/dev/null 2>&1
    cmake --install "$build" --component standin >/dev/null 2>&1
    ldconfig
    exec "$@"' sh "$ns" "$build" "$@" \
    --layout "installed below /usr/local (in a private mount namespace), found through the loader cache; no runpath" \
    --private-etc
  rmdir "$ns" 2>/dev/null || true
fi

# ---- the store's lock under load (bench/store_load.c) -------------------
# A login beside 8 page loaders, in the 16-client mix and in the 64-client
# mix (page loads, uploads, connection lists, logins and logouts); appended
# to the report of a full run and of --only store.
case " $* " in
*" --only "*" store "* | *" --only store "*) store_load=1 ;;
*" --only "*) store_load=0 ;;
*) store_load=1 ;;
esac
if [ "$store_load" = 1 ]; then
  logins=200
  [ "$quick" = 0 ] || logins=30
  sl() { # NAME ARGS...: the figures of one run as "p50 p90 p99 max pages/s uploads/s"
    (cd "$scratch" && "$build/bench/store_load" "$@") | awk '{
      for (i = 1; i < NF; i++) v[$i] = $(i + 1)
      printf "%s %s %s %s %s %s\n", v["p50"], v["p90"], v["p99"], v["max"], v["pages/s"], v["uploads/s"]
      n++
    } END { if (n == 0) print "- - - - - -" }'
  }
  verdict() { echo "$1 $2" | awk '{ print ($1 != "-" && $1 <= $2) ? "met" : "**missed**" }'; }
  echo "store_load: $logins logins beside 8 loaders, in the 16- and 64-client mixes"
  set -- $(sl loaders 8 "$logins")
  r8="| login beside 8 page loaders | $1 | $2 | $3 | $4 | $5 | — | p90 ≤ 20: $(verdict "$2" 20) |"
  set -- $(sl mix "$logins")
  r16="| login in the 16-client mix | $1 | $2 | $3 | $4 | $5 | $6 | p99 ≤ 100: $(verdict "$3" 100) |"
  set -- $(sl mix64 "$logins")
  r64="| login in the 64-client mix | $1 | $2 | $3 | $4 | $5 | $6 | figures only |"
  {
    echo
    echo "## The store's lock under load"
    echo
    echo "From bench/store_load.c ($(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)):"
    echo "$logins logins (\`VelkCgiLoginNoAuth\`, each followed by its logout) of one client while other"
    echo "clients use the same store, every request a process of its own. Beside 8 loaders: 8 clients"
    echo "load session pages (the check) without pause. The 16-client mix: 10 page loaders, 2 uploaders"
    echo "(the check, then a 64 KiB multipart body stored with its fsync), 2 connection lists, 1 client"
    echo "that logs in and out without pause, and the measured client; the 64-client mix: 44, 8, 8, 3"
    echo "and the measured client. Times in ms."
    echo
    echo "| run | p50 | p90 | p99 | max | page loads/s | uploads/s | goal |"
    echo "|---|---|---|---|---|---|---|---|"
    echo "$r8"
    echo "$r16"
    echo "$r64"
  } >>"$out"
fi

# The warm mode against CGI, whole requests through lighttpd (bench/warm.sh
# stages the whole tree, so it is built in full first): its section goes
# at the end of the report (of a full run: --only leaves it out).
[ "$only" = 0 ] || exit 0
cmake --build "$build" -j "$(nproc)"
warm_secs=5
[ "$quick" = 0 ] || warm_secs=1
sh "$repo/bench/warm.sh" "$build" "$out" "$warm_secs"
