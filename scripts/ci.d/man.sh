#!/usr/bin/env bash
# Checks the manual pages of man/:
# - every page is clean under `mandoc -Tlint -Wwarning`;
# - a link page is the one line `.so man3/PAGE.3` and PAGE exists;
# - every function the public header exports (VELKCGI_EXPORT) has a page:
#   man/man3/NAME.3, either the page itself or a link to the family page,
#   and that page names the function in its NAME section;
# - the synopsis of that page gives the function exactly as the header
#   declares it (return type and every parameter).
#
# Runs as a hook of scripts/test.sh, or on its own:  scripts/ci.d/man.sh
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
texts=()
bad_links=()
for page in "${pages[@]}"; do
  if head -n1 "$page" | grep -q '^\.so '; then
    target=$(head -n1 "$page" | sed 's/^\.so //')
    if [ "$(wc -l <"$page")" -ne 1 ] || ! [[ $target =~ ^man[0-9]/[A-Za-z0-9_.-]+$ ]] ||
      [ ! -f "man/$target" ] || head -n1 "man/$target" | grep -q '^\.so '; then
      bad_links+=("$page")
    fi
  else
    texts+=("$page")
  fi
done
if [ "${#bad_links[@]}" -ne 0 ]; then
  echo "man: link pages that are not one '.so man3/PAGE.3' line naming a page:" >&2
  printf '  %s\n' "${bad_links[@]}" >&2
  status=1
fi
# One mandoc run for all pages; a link page is linted through the page it names.
if [ "${#texts[@]}" -ne 0 ] && ! mandoc -Tlint -Wwarning "${texts[@]}"; then
  echo "man: pages not clean under mandoc -Tlint -Wwarning (see above)" >&2
  status=1
fi

# Every exported function: NAME<TAB>return type<TAB>parameters joined by "|",
# spaces around '*' dropped.
mapfile -t exported < <(perl -0777 -ne '
  s{/\*.*?\*/}{}gs; s{//[^\n]*}{}g;
  while (/VELKCGI_EXPORT\s+([^;]*?)\s*\(([^;]*?)\)\s*;/gs) {
    my ($head, $args) = ($1, $2);
    $head =~ /^(.*?)\s*\b(\w+)$/s or next;
    my ($ret, $name) = ($1, $2);
    my @a = map { s/\s+/ /gr =~ s/^ | $//gr =~ s/ ?\* ?/*/gr } split /,/, $args;
    print join("\t", $name, $ret =~ s/\s+/ /gr =~ s/ ?\* ?/*/gr, join("|", @a)), "\n";
  }' include/velkcgi/*.h | sort -u)
missing=()
mismatched=()
for line in "${exported[@]}"; do
  IFS=$'\t' read -r name ret args <<<"$line"
  page=man/man3/$name.3
  if [ ! -f "$page" ]; then missing+=("$name (no man/man3/$name.3)"); continue; fi
  target=$page
  if head -n1 "$page" | grep -q '^\.so '; then
    target=man/$(head -n1 "$page" | sed 's/^\.so //')
    if [ ! -f "$target" ]; then missing+=("$name (link to missing $target)"); continue; fi
  fi
  if ! grep -Eq "^\.Nm $name( ,)?$" "$target"; then
    missing+=("$name (not in the NAME section of $target)")
    continue
  fi
  # The synopsis: the .Ft line before ".Fn NAME ...", arguments quoted or bare.
  shown=$(NAME=$name perl -ne '
    BEGIN { $n = $ENV{NAME}; $ft = "" }
    $ft = $1 if /^\.Ft (.*)$/;
    if (/^\.Fn \Q$n\E(?: (.*))?$/) {
      my @a = (($1 // "") =~ /"([^"]*)"|(\S+)/g);
      @a = map { s/ ?\* ?/*/gr } grep { defined } @a;
      print join("\t", $ft =~ s/ ?\* ?/*/gr, join("|", @a)), "\n";
      exit;
    }' "$target")
  if [ "$shown" != "$ret"$'\t'"$args" ]; then
    shown=${shown//|/, }
    mismatched+=("$name: header '$ret (${args//|/, })', $target '${shown/$'\t'/ (})'")
  fi
done
if [ "${#missing[@]}" -ne 0 ]; then
  echo "man: exported functions without a manual page:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  status=1
fi
if [ "${#mismatched[@]}" -ne 0 ]; then
  echo "man: synopses that differ from the header ('*' spacing ignored):" >&2
  printf '  %s\n' "${mismatched[@]}" >&2
  status=1
fi
echo "man: ${#pages[@]} pages, ${#exported[@]} exported functions checked"
exit "$status"
