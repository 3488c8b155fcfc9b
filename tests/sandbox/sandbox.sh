#!/usr/bin/env bash
# Runs one test command as root inside a private mount namespace, with a fresh tmpfs over
# /opt/korvane holding the freshly built programs. Nothing the tests write there reaches the host,
# and a host without /opt/korvane gets none: its mount point is made inside the namespace only.
# Usage: sandbox.sh BUILD_DIR COMMAND [ARG...]
set -euo pipefail

build_dir=$1
shift

if [ -z "${KR_IN_SANDBOX:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "sandbox.sh: the tests run as root (they need a private mount namespace)" >&2
    exit 1
  fi
  export KR_IN_SANDBOX=1
  exec unshare --mount --propagation private -- "$0" "$build_dir" "$@"
fi

# Where the host has no /opt/korvane, a tmpfs covers /opt, with the host's /opt's mode and each of
# its entries bound back, and gets the mount point. The entries are reached through a descriptor
# opened before the cover (mount must not resolve that path: it would name the covered /opt).
# The namespace's mounts are private: none of it reaches the host.
make_mount_point_in_opt() {
  if [ ! -d /opt ]; then
    echo "sandbox.sh: the host has no /opt to mount /opt/korvane in" >&2
    exit 1
  fi
  local mode host_opt entry
  mode=$(stat -c %a /opt)
  exec 3</opt
  host_opt=/proc/$$/fd/3
  mount -t tmpfs -o "mode=$mode" korvane-opt /opt
  for entry in "$host_opt"/* "$host_opt"/.[!.]* "$host_opt"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    local name=${entry##*/}
    if [ -L "$entry" ]; then
      ln -s "$(readlink "$entry")" "/opt/$name"
      continue
    fi
    if [ -d "$entry" ]; then mkdir "/opt/$name"; else touch "/opt/$name"; fi
    mount --no-canonicalize --rbind "$entry" "/opt/$name"
  done
  exec 3<&-
  mkdir /opt/korvane
}

[ -d /opt/korvane ] || make_mount_point_in_opt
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
