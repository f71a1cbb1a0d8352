#!/bin/sh
# Builds the benchmarks in a Release tree and runs them all; writes
# docs/performance.md. Usage, from anywhere:
#
#   bench/run.sh            the full run (about 5 to 10 minutes; needs about
#                           9 GiB free in the scratch directory for the 4 GiB
#                           uploads, which are left out when it is not there)
#   bench/run.sh --quick    small inputs and few runs: checks the harness only
#
# VELKBENCH_BUILD   build tree (default: <repository>/build-bench)
# VELKBENCH_SCRATCH where the inputs and outputs are made (default: the build
#                   tree); the report names its file system. Removed after.
# VELKBENCH_OUT     the report (default: <repository>/docs/performance.md)
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${VELKBENCH_BUILD:-$repo/build-bench}
out=${VELKBENCH_OUT:-$repo/docs/performance.md}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELKCGI_TEST_BUILD=ON \
  -DVELKCGI_BUILD_TESTS=OFF -DVELKCGI_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velkbench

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
"$build/bench/velkbench" --scratch "$scratch" --out "$out" --notes "$repo/bench/notes.md" \
  --commit "$commit" "$@"
