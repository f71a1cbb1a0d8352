#!/bin/sh
# Prints the one-time code (TOTP, RFC 6238: HMAC-SHA1, 30-second steps,
# 6 digits) that an authenticator app shows for a base32 secret, with the
# openssl command and coreutils only.
#
# usage: totp.sh SECRET [UNIX_TIME]   (default: now)
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 SECRET [UNIX_TIME]" >&2
  exit 2
fi
secret=$1
now=${2:-$(date +%s)}
case $secret in
  "" | *[!A-Za-z2-7=]*) echo "$0: the secret must be base32" >&2; exit 2 ;;
esac
case $now in
  "" | *[!0-9]*) echo "$0: the time must be seconds since 1970" >&2; exit 2 ;;
esac

# base32 wants upper case and whole 8-character groups.
secret=$(printf '%s' "$secret" | tr a-z A-Z | tr -d =)
while [ $((${#secret} % 8)) -ne 0 ]; do secret="$secret="; done
key=$(printf '%s' "$secret" | base32 -d | od -An -v -tx1 | tr -d ' \n')
[ -n "$key" ] || { echo "$0: the secret holds no key" >&2; exit 2; }

# The step counter as 8 bytes, most significant first, through printf's
# octal escapes (POSIX sh has no \x).
step=$((now / 30))
bytes=""
i=7
while [ "$i" -ge 0 ]; do
  bytes="$bytes\\$(printf '%03o' $(((step >> (8 * i)) & 255)))"
  i=$((i - 1))
done
mac=$(printf "$bytes" | openssl dgst -sha1 -mac HMAC -macopt "hexkey:$key" | sed 's/^.*= *//')
[ ${#mac} -eq 40 ] || { echo "$0: openssl gave no HMAC" >&2; exit 1; }

# Dynamic truncation: the last nibble is the offset of 4 bytes.
offset=$((0x$(printf '%s' "$mac" | cut -c40)))
word=$(printf '%s' "$mac" | cut -c$((offset * 2 + 1))-$((offset * 2 + 8)))
printf '%06d\n' $(((0x$word & 0x7fffffff) % 1000000))
