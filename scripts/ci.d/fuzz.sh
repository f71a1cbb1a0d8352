#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time on a scratch
# copy of its seed corpus. Any crash, sanitizer report, leak, time-out or
# out-of-memory fails the run; the input that caused it is kept and printed.
#
# Runs as a hook of scripts/test.sh, or on its own:  scripts/ci.d/fuzz.sh
#
# Environment (all optional):
#   VELKCGI_FUZZ_BUILD_DIR  the clang tree (default: VELKCGI_BUILD_DIR-fuzz
#                           under scripts/test.sh, else build-fuzz/ in the
#                           repository)
#   VELKCGI_FUZZ_SECONDS    time per target (default: the budget below shared
#                           out over the targets, 10 to 30 seconds each)
#   VELKCGI_FUZZ_BUDGET     wall time of the fuzzing runs together, in seconds
#                           (default 360, or 240 where only one target runs at
#                           a time, so that the whole CI run stays within 30
#                           minutes on 2 cores; the build comes on top)
#   VELKCGI_FUZZ_TARGETS    names to run (default: every fuzz/*_fuzz.cc)
#   VELKCGI_FUZZ_PARALLEL   targets run at once (default: half of VELKCGI_JOBS)
#   TMPDIR                  where the targets make their roots (default: /dev/shm
#                           when it is a writable directory, else /tmp); the
#                           store targets sync their files, which on a tmpfs
#                           costs nothing
#   VELKCGI_FUZZ_OUT        where corpora, logs and crash inputs go (default:
#                           a new directory under the build tree)
#   CC / CXX                clang compilers (default clang / clang++)
set -uo pipefail

repo=${VELKCGI_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=${VELKCGI_JOBS:-$(nproc)}
if [ -n "${VELKCGI_BUILD_DIR:-}" ]; then
  build=${VELKCGI_FUZZ_BUILD_DIR:-$VELKCGI_BUILD_DIR-fuzz}
else
  build=${VELKCGI_FUZZ_BUILD_DIR:-$repo/build-fuzz}
fi
parallel=${VELKCGI_FUZZ_PARALLEL:-$(( jobs / 2 > 0 ? jobs / 2 : 1 ))}
budget=${VELKCGI_FUZZ_BUDGET:-$(( parallel > 1 ? 360 : 240 ))}
cc=${CC:-clang}
cxx=${CXX:-clang++}
case "$cc" in *clang*) ;; *) cc=clang; cxx=clang++ ;; esac

targets=()
if [ -n "${VELKCGI_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<< "$VELKCGI_FUZZ_TARGETS"
else
  for src in "$repo"/fuzz/*_fuzz.cc; do
    base=$(basename "$src" .cc)
    targets+=("${base%_fuzz}")
  done
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets" >&2
  exit 1
fi
if [ -n "${VELKCGI_FUZZ_SECONDS:-}" ]; then
  seconds=$VELKCGI_FUZZ_SECONDS
else
  seconds=$(( budget * parallel / ${#targets[@]} ))
  if [ "$seconds" -gt 30 ]; then seconds=30; fi
  if [ "$seconds" -lt 10 ]; then seconds=10; fi
fi
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
echo "fuzz: configure and build ${#targets[@]} targets in $build; ${seconds}s each, $parallel at a time"
mkdir -p "$build"
CC=$cc CXX=$cxx cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DVELKCGI_FUZZ=ON -DVELKCGI_TEST_BUILD=ON -DVELKCGI_BUILD_TESTS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; echo "fuzz: configure failed" >&2; exit 1; }
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
# Only the fuzz programs: they link the static archive.
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}" ||
  { echo "fuzz: build failed" >&2; exit 1; }

out=${VELKCGI_FUZZ_OUT:-$(mktemp -d "$build/run.XXXXXX")}
mkdir -p "$out"
# A report of UndefinedBehaviorSanitizer ends the run like a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# A quarantine of 64 MB (not 256) keeps every target well below the memory
# limit of its run; freed blocks are still held long enough to catch a use
# after free within an input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64}

# run NAME: one target on a scratch copy of its corpus; writes NAME.log and
# NAME.status (the exit status).
run() {
  local name=$1 dir=$out/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$repo/fuzz/corpus/$name" ]; then cp -r "$repo/fuzz/corpus/$name/." "$dir/corpus/"; fi
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=512 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir.log" 2>&1
  echo $? >"$dir.status"
}

running=0
for t in "${targets[@]}"; do
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-14s %10s %10s %8s %s\n' target execs exec/s cov result
for t in "${targets[@]}"; do
  status=$(cat "$out/$t.status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$out/$t.log" | tail -1 | cut -d' ' -f2)
  if [ "$status" = 0 ]; then
    result=ok
  else
    result="FAILED (status $status)"
    failed=1
  fi
  printf '%-14s %10s %10s %8s %s\n' "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" "$result"
  if [ "$status" != 0 ]; then
    echo "---- $t: end of log ($out/$t.log)"
    tail -n 60 "$out/$t.log"
    for a in "$out/$t"/artifacts/*; do
      [ -f "$a" ] || continue
      echo "---- $t: input $a (base64)"
      base64 "$a" | head -c 4096
      echo
    done
  fi
done
exit "$failed"
