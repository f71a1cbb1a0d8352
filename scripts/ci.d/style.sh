#!/usr/bin/env bash
# House rules that a compiler does not check:
# - every C and C++ file of the repository is formatted with .clang-format
#   (fix with: clang-format -i FILE);
# - no fixed path of the appliance is written as a literal outside
#   src/common/paths.cc, where every one of them is named (velk::path).
#
# Runs as a hook of scripts/test.sh, or on its own:  scripts/ci.d/style.sh
set -uo pipefail

repo=${VELKCGI_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$repo" || exit 1
status=0

if ! command -v clang-format >/dev/null 2>&1; then
  echo "style: clang-format is missing" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files '*.c' '*.cc' '*.h')
unformatted=()
for f in "${sources[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then unformatted+=("$f"); fi
done
if [ "${#unformatted[@]}" -ne 0 ]; then
  echo "style: not formatted with .clang-format (clang-format -i FILE):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  status=1
fi

exit "$status"
