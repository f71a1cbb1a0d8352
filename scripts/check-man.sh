#!/usr/bin/env bash
# Checks the manual pages of man/:
# - every page is clean under `mandoc -Tlint -Wwarning`;
# - every function the public header exports (VELKCGI_EXPORT) has a page:
#   man/man3/NAME.3, either the page itself or a one-line `.so` link to the
#   family page, and that page names the function in its NAME section.
#
# Run:  scripts/check-man.sh
set -uo pipefail

repo=${VELKCGI_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$repo" || exit 1
status=0

if ! command -v mandoc >/dev/null 2>&1; then
  echo "man: mandoc is missing" >&2
  exit 1
fi

shopt -s nullglob
pages=(man/man3/*.3 man/man8/*.8)
for page in "${pages[@]}"; do
  # A link page is linted through the page it names.
  if head -n1 "$page" | grep -q '^\.so '; then continue; fi
  if ! mandoc -Tlint -Wwarning "$page"; then
    echo "man: $page is not clean under mandoc -Tlint" >&2
    status=1
  fi
done

mapfile -t exported < <(grep -ho 'VELKCGI_EXPORT[^(]*(' include/velkcgi/*.h |
  sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
missing=()
for name in "${exported[@]}"; do
  page=man/man3/$name.3
  if [ ! -f "$page" ]; then missing+=("$name (no man/man3/$name.3)"); continue; fi
  target=$page
  if head -n1 "$page" | grep -q '^\.so '; then
    target=man/$(head -n1 "$page" | sed 's/^\.so //')
    if [ ! -f "$target" ]; then missing+=("$name (link to missing $target)"); continue; fi
  fi
  if ! grep -Eq "^\.Nm $name( ,)?$" "$target"; then
    missing+=("$name (not in the NAME section of $target)")
  fi
done
if [ "${#missing[@]}" -ne 0 ]; then
  echo "man: exported functions without a manual page:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  status=1
fi
echo "man: ${#pages[@]} pages, ${#exported[@]} exported functions checked"
exit "$status"
