#!/usr/bin/env bash
# A stand-in for a krfd whose cipher is broken, which the built krfd cannot be made to be on
# demand; every other command line goes to the built krfd unchanged.
# Usage: broken_cipher_krfd.sh KIND KRFD-ARGUMENTS...
#   refuses: fails every command line that has -C, as a krfd whose ciphers are gone would;
#   ignores: packs (-c) without -C and -k when asked to encrypt: a plain archive and status 0.
set -uo pipefail
readonly krfd=/opt/korvane/bin/krfd
kind=${1:?usage: broken_cipher_krfd.sh refuses|ignores KRFD-ARGUMENTS...}
shift
original=("$@")
words=()
packing=no cipher=no
while [ $# -gt 0 ]; do
  case $1 in
    -c) packing=yes ;;
    -C | -k)
      cipher=yes
      if [ "$kind" = ignores ] && [ $# -ge 2 ]; then
        shift 2
        continue
      fi
      ;;
  esac
  words+=("$1")
  shift
done
if [ "$cipher" = yes ] && [ "$kind" = refuses ]; then
  echo "krfd: error: unknown cipher" >&2
  exit 1
fi
if [ "$packing" = yes ]; then exec "$krfd" "${words[@]}"; fi
exec "$krfd" "${original[@]}"
