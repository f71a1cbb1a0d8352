#!/usr/bin/env bash
# Runs the whole test suite N times in a row at -j$(nproc) while a demo site
# (lighttpd on 127.0.0.1, the sample CGI programs, real PAM through
# pam_wrapper) serves logins on the side, then prints every test that failed
# with the number of rounds it failed in. Not part of CI: a suite that
# passes here N times while other PAM users run beside it does not flake.
#
# usage: scripts/soak.sh N
#        scripts/soak.sh --load SECONDS   only the side load, for SECONDS
#                                          (to run beside another command)
#
# Environment (all optional):
#   VELKCGI_SOAK_BUILD        the build tree (default build-soak/ in the
#                             repository; configured as a test build with
#                             warnings as errors and built when needed)
#   VELKCGI_JOBS              parallel tests (default: nproc)
#   VELKCGI_SOAK_CLIENTS      parallel login loops on the side (default 4)
#   VELKCGI_SOAK_MAX_MINUTES  the side load stops after this long in any
#                             case (default 600)
#
# Each round's ctest output is kept in <build>/soak/round-K.log. Exit status
# 0 when every round passed and every side login was answered as expected.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELKCGI_SOAK_BUILD:-$repo/build-soak}
jobs=${VELKCGI_JOBS:-$(nproc)}
clients=${VELKCGI_SOAK_CLIENTS:-4}
max_minutes=${VELKCGI_SOAK_MAX_MINUTES:-600}

usage() {
  echo "usage: $0 N | $0 --load SECONDS" >&2
  exit 2
}
mode=soak
case ${1:-} in
  --load) mode=load; count=${2:-} ;;
  *) count=${1:-} ;;
esac
case $count in *[!0-9]* | "" | 0) usage ;; esac

note() { printf '==== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

# ---- the build ------------------------------------------------------------------
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  note "configuring $build"
  cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DVELKCGI_TEST_BUILD=ON -DVELKCGI_WERROR=ON >/dev/null || exit 1
fi
note "building $build"
cmake --build "$build" -j "$jobs" >"$build/soak-build.log" 2>&1 || {
  tail -n 30 "$build/soak-build.log" >&2
  exit 1
}
soak=$build/soak
rm -rf "$soak"
mkdir -p "$soak"

# ---- the side site ----------------------------------------------------------------
site=""
server=""
loops=()
stop_side() {
  [ -n "$site" ] || return 0
  touch "$site/stop"
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
  loops=()
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=""
  fi
}
cleanup() {
  stop_side
  [ -n "$site" ] && rm -rf "$site"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One client: logs in (asking for a request token), opens the session page
# and logs out with the token, until the stop file appears or the time is
# up; counts what was answered otherwise than a working login would be.
client() {
  local k=$1 end=$2 jar=$site/jar.$1 hdr=$site/hdr.$1 done=0 bad=0 code token
  while [ ! -e "$site/stop" ] && [ "$(date +%s)" -lt "$end" ]; do
    rm -f "$jar"
    code=$(curl -sS --max-time 60 -o /dev/null -D "$hdr" -w '%{http_code}' -c "$jar" -b "$jar" \
      --data-urlencode "username=$user" --data-urlencode "passwd=$password" \
      "http://127.0.0.1:$port/index.cgi?enable_velk_token=yes" 2>>"$site/curl.err")
    token=$(sed -n 's/^[Xx]-[Vv][Ee][Ll][Kk]-[Tt][Oo][Kk][Ee][Nn]: *//p' "$hdr" | tr -d '\r')
    if [ "$code" != 303 ] || [ -z "$token" ]; then
      bad=$((bad + 1))
      echo "login answered $code" >>"$site/bad.log"
    else
      code=$(curl -sS --max-time 60 -o "$site/page.$k" -w '%{http_code}' -b "$jar" \
        "http://127.0.0.1:$port/session.cgi" 2>>"$site/curl.err")
      if [ "$code" != 200 ] || ! grep -q "id=\"user\">$user<" "$site/page.$k"; then
        bad=$((bad + 1))
        echo "session page answered $code" >>"$site/bad.log"
      fi
      code=$(curl -sS --max-time 60 -o /dev/null -w '%{http_code}' -b "$jar" -c "$jar" -d "" \
        -H "X-VELK-TOKEN: $token" "http://127.0.0.1:$port/logout.cgi" 2>>"$site/curl.err")
      if [ "$code" != 303 ]; then
        bad=$((bad + 1))
        echo "logout answered $code" >>"$site/bad.log"
      fi
    fi
    done=$((done + 1))
  done
  echo "$done $bad" >"$site/count.$k"
}

start_side() {
  local seconds=$1
  note "staging the demo programs for the side site"
  sh "$repo/examples/server/stage.sh" "$build" "$build/soak-stage" >"$soak/stage.log" 2>&1 || {
    cat "$soak/stage.log" >&2
    return 1
  }
  local env=$build/soak-stage/env
  site=$(mktemp -d /tmp/velksoak.XXXXXX)
  chmod 755 "$site"
  user=soak
  password=$(openssl rand -hex 8)
  local extra attempt
  extra=$(sed -n 's/^EXTRA_ENV=//p' "$env")
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    VELKCGI_EXTRA_ENV=$extra sh "$repo/examples/server/prepare.sh" "$site/s" "$port" \
      "$(sed -n 's/^CGIDIR=//p' "$env")" "$(sed -n 's/^LIBDIR=//p' "$env")" \
      "$(sed -n 's/^TOOLSDIR=//p' "$env")" "$user" "$password" >"$soak/prepare.log" 2>&1 || {
      cat "$soak/prepare.log" >&2
      return 1
    }
    lighttpd -D -f "$site/s/lighttpd.conf" </dev/null >"$site/lighttpd.out" 2>&1 &
    server=$!
    local i
    for i in $(seq 1 100); do
      kill -0 "$server" 2>/dev/null || break
      curl -s -o /dev/null "http://127.0.0.1:$port/static/" && break
      sleep 0.1
    done
    if kill -0 "$server" 2>/dev/null; then break; fi
    wait "$server" 2>/dev/null
    server=""
  done
  if [ -z "$server" ]; then
    echo "the side site's lighttpd did not start:" >&2
    cat "$site/lighttpd.out" >&2
    return 1
  fi
  local end=$(($(date +%s) + seconds)) k
  for k in $(seq 1 "$clients"); do
    client "$k" "$end" &
    loops+=($!)
  done
  note "side site on 127.0.0.1:$port: $clients login loops for at most $seconds s"
}

# Prints the side load's figures; false when some answer was wrong.
side_report() {
  local f total=0 bad=0 d b
  for f in "$site"/count.*; do
    [ -e "$f" ] || continue
    read -r d b <"$f"
    total=$((total + d))
    bad=$((bad + b))
  done
  echo "side logins: $total, answered otherwise than expected: $bad"
  if [ "$bad" -ne 0 ]; then
    sort "$site/bad.log" | uniq -c | head -n 10
    tail -n 20 "$site/s/log/cgi.stderr.log" 2>/dev/null
    cp -r "$site/s/log" "$soak/side-log"
  fi
  [ "$bad" -eq 0 ]
}

if [ "$mode" = load ]; then
  start_side "$count" || exit 1
  for pid in "${loops[@]}"; do wait "$pid"; done
  loops=()
  side_report
  exit $?
fi

# ---- the rounds ---------------------------------------------------------------------
start_side $((max_minutes * 60)) || exit 1
declare -A failures=()
failed_rounds=0
for round in $(seq 1 "$count"); do
  rm -f "$build/Testing/Temporary/LastTestsFailed.log"
  log=$soak/round-$round.log
  ctest --test-dir "$build" -j "$jobs" --output-on-failure >"$log" 2>&1
  rc=$?
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  if [ "$rc" -ne 0 ]; then
    failed_rounds=$((failed_rounds + 1))
    if [ -f "$build/Testing/Temporary/LastTestsFailed.log" ]; then
      while IFS=: read -r _ name; do
        failures[$name]=$((${failures[$name]:-0} + 1))
      done <"$build/Testing/Temporary/LastTestsFailed.log"
    else
      failures["(ctest itself, exit $rc)"]=$((${failures["(ctest itself, exit $rc)"]:-0} + 1))
    fi
  fi
  note "round $round/$count: ${summary:-ctest exit $rc}"
done
stop_side

note "summary"
if [ "${#failures[@]}" -ne 0 ]; then
  echo "failing tests (rounds failed in):"
  for name in "${!failures[@]}"; do printf '  %4d  %s\n' "${failures[$name]}" "$name"; done |
    sort -rn
fi
side_ok=0
side_report || side_ok=1
echo "soak: $count rounds at -j$jobs, $((count - failed_rounds)) passed, $failed_rounds failed"
[ "$failed_rounds" -eq 0 ] && [ "$side_ok" -eq 0 ]
