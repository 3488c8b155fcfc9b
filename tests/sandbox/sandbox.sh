#!/usr/bin/env bash
# Runs one test command as root inside a private mount namespace, with a fresh tmpfs over
# /opt/korvane holding the freshly built programs. Nothing the tests write there reaches the host.
# Usage: sandbox.sh BUILD_DIR COMMAND [ARG...]
set -euo pipefail

build_dir=$1
shift

if [ -z "${KR_IN_SANDBOX:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "sandbox.sh: the tests run as root (they need a private mount namespace)" >&2
    exit 1
  fi
  mkdir -p /opt/korvane
  export KR_IN_SANDBOX=1
  exec unshare --mount --propagation private -- "$0" "$build_dir" "$@"
fi

mount -t tmpfs -o mode=0755 korvane-sandbox /opt/korvane
mkdir -p /opt/korvane/bin /opt/korvane/etc /opt/korvane/log /opt/korvane/var/tasks \
  /opt/korvane/var/korvane-modules /opt/korvane/keys /opt/korvane/scripts

for prog in kr_module_test kr_module_docker_image kr_module_docker_container kr_module_docker_volume krfd; do
  found=$(find "$build_dir" -type f -name "$prog" -perm -u+x -print -quit)
  if [ -n "$found" ]; then
    cp "$found" /opt/korvane/bin/
  fi
done

export KR_BUILD_DIR=$build_dir
exec "$@"
