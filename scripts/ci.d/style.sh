#!/usr/bin/env bash
# House rules that a compiler does not check:
# - every C and C++ file of the repository is formatted with .clang-format
#   (fix with: clang-format -i FILE);
# - no fixed path of the appliance is written as a literal in the library's
#   code outside src/common/paths.h and paths.cc, where every one of them is
#   named (velk::path); comments may name them;
# - no file-scope `using namespace` in the library's code;
# - VELKCGI_EXPORT only on the declarations of include/ (the definitions in
#   src/ follow them);
# - every function of the library defined with C linkage goes through the
#   C edge (src/common/edge.h), or its comment says why it needs none, and
#   no code of the library calls an exported function: families call each
#   other through their internal interfaces (scripts/check_edge.py).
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

# A string literal that starts with one of the appliance's top directories,
# on a line that is code (not a // or /* */ comment line).
mapfile -t library < <(git ls-files 'src/*.cc' 'src/*.h' | grep -v '^src/common/paths\.\(h\|cc\)$')
literal='"/(etc|etc\.defaults|usr|var|tmp|dev|proc|run)([/"])'
found=$(for f in "${library[@]}"; do
  grep -nE "$literal" "$f" | grep -vE '^[0-9]+:[[:space:]]*(//|/?\*)' | sed "s|^|$f:|"
done)
if [ -n "$found" ]; then
  echo "style: fixed paths written as literals (name them in src/common/paths.h):" >&2
  printf '%s\n' "$found" | sed 's/^/  /' >&2
  status=1
fi

found=$(grep -nE '^using namespace' "${library[@]}" src/common/paths.h src/common/paths.cc 2>/dev/null)
if [ -n "$found" ]; then
  echo "style: file-scope using namespace:" >&2
  printf '%s\n' "$found" | sed 's/^/  /' >&2
  status=1
fi

found=$(grep -nE 'VELKCGI_EXPORT' "${library[@]}")
if [ -n "$found" ]; then
  echo "style: VELKCGI_EXPORT belongs on the declarations in include/ only:" >&2
  printf '%s\n' "$found" | sed 's/^/  /' >&2
  status=1
fi

if ! found=$(python3 scripts/check_edge.py --exports include/velkcgi "${library[@]}" src/common/paths.h src/common/paths.cc); then
  echo "style: the C edge (functions with C linkage outside it, calls of exports):" >&2
  printf '%s\n' "$found" | sed 's/^/  /' >&2
  status=1
fi

exit "$status"
