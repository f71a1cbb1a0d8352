#!/usr/bin/env bash
# The test command: builds the library with warnings as errors and runs the
# whole suite, then builds it again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the suite a second time.
#
# usage: scripts/test.sh
#
# Environment (all optional):
#   VELKCGI_BUILD_ROOT   where the two build trees go (default: build-ci/ in
#                        the repository: build-ci/plain and build-ci/sanitize)
#   VELKCGI_JOBS         parallel jobs (default: nproc)
#   VELKCGI_SANITIZE_CC / VELKCGI_SANITIZE_CXX
#                        compilers of the sanitizer pass (default: the
#                        system's cc / c++)
#   VELKCGI_SKIP_SANITIZE=1  only the first pass
#
# Hooks: every scripts/ci.d/*.sh runs (in name order, with bash) after the
# first tree is built and before its tests, with VELKCGI_SOURCE_DIR,
# VELKCGI_BUILD_DIR and VELKCGI_JOBS set; each belongs to the part of the
# project that needs it (fetching a test driver, replaying a fuzz corpus,
# ...). A failing hook fails the run.
#
# Exit status: 0 only when both builds and every test and hook succeeded.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builds=${VELKCGI_BUILD_ROOT:-$repo/build-ci}
jobs=${VELKCGI_JOBS:-$(nproc)}
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

failed=()
summary=()

note() { printf '\n==== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

# build NAME DIR CMAKE-ARGS...: configures and builds one tree.
build() {
  local name=$1 dir=$2
  shift 2
  note "$name: configure and build in $dir"
  if ! cmake -S "$repo" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
      -DVELKCGI_TEST_BUILD=ON -DVELKCGI_WERROR=ON "$@"; then
    failed+=("$name: configure")
    return 1
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    failed+=("$name: build")
    return 1
  fi
}

# hooks DIR: runs scripts/ci.d/*.sh against the tree DIR.
hooks() {
  local dir=$1 hook
  shopt -s nullglob
  for hook in "$repo"/scripts/ci.d/*.sh; do
    note "hook $(basename "$hook")"
    if ! VELKCGI_SOURCE_DIR=$repo VELKCGI_BUILD_DIR=$dir VELKCGI_JOBS=$jobs bash "$hook"; then
      failed+=("hook $(basename "$hook")")
    fi
  done
  shopt -u nullglob
}

# tests NAME DIR: runs the suite of the tree DIR.
tests() {
  local name=$1 dir=$2 log=$2/ctest.log
  note "$name: ctest -j$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  while IFS= read -r line; do summary+=("$name: $line"); done < <(
    grep -E '^[0-9]+% tests passed|^Total Test time|^The following tests|^[[:space:]]+[0-9]+ - ' "$log")
  if [ "$rc" -ne 0 ]; then failed+=("$name: tests"); fi
}

plain=$builds/plain
if build plain "$plain"; then
  hooks "$plain"
  tests plain "$plain"
fi

if [ "${VELKCGI_SKIP_SANITIZE:-0}" != 1 ]; then
  san=$builds/sanitize
  san_args=(-DVELKCGI_SANITIZE=ON)
  if [ -n "${VELKCGI_SANITIZE_CC:-}" ]; then san_args+=("-DCMAKE_C_COMPILER=$VELKCGI_SANITIZE_CC"); fi
  if [ -n "${VELKCGI_SANITIZE_CXX:-}" ]; then san_args+=("-DCMAKE_CXX_COMPILER=$VELKCGI_SANITIZE_CXX"); fi
  # A finding ends the test that caused it, with a stack in its output.
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  if build sanitize "$san" "${san_args[@]}"; then
    tests sanitize "$san"
  fi
fi

note "summary"
for line in "${summary[@]}"; do echo "$line"; done
echo "elapsed: $((SECONDS / 60)) min $((SECONDS % 60)) s"
if [ "${#failed[@]}" -ne 0 ]; then
  for f in "${failed[@]}"; do echo "FAILED: $f"; done
  exit 1
fi
echo "all passes green"
