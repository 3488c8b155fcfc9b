#!/usr/bin/env bash
# A private Docker engine for the tests: vfs storage, no iptables, no bridge, its own socket,
# roots and pid file. No registry is reachable, so the image "ubuntu" that the modules need is
# made with `docker import` from this host's own binaries.
#   docker_engine.sh start STATE_DIR [--empty]   starts the engine (prints the DOCKER_HOST value);
#                                                 with --empty it holds no image, not even "ubuntu"
#   docker_engine.sh stop STATE_DIR              stops it and removes its state
# With KR_ENGINE_OWNER=PID in the environment of the start, the engine is also stopped when that
# process is gone (a test program that died), at the latest a second later.
set -euo pipefail

usage="usage: docker_engine.sh start STATE_DIR [--empty] | stop STATE_DIR"
command=${1:?$usage}
state=${2:?$usage}
contents=${3:-}
case "$contents" in "" | --empty) ;; *) echo "$usage" >&2; exit 2 ;; esac
socket="$state/docker.sock"
export DOCKER_HOST="unix://$socket"

# Programs the test image carries: a shell, GNU tar with xattr and ACL support, mv and the
# coreutils the modules' short-lived containers use.
image_programs=(
  /bin/bash /bin/sh /bin/tar /bin/mv /bin/cp /bin/rm /bin/ls /bin/cat /bin/mkdir /bin/rmdir
  /bin/echo /bin/sleep /bin/true /bin/false /bin/ln /bin/chmod /bin/chown /bin/touch /bin/pwd
  /usr/bin/env /usr/bin/head /usr/bin/tail /usr/bin/id /usr/bin/stat /usr/bin/find
  /usr/bin/sha256sum /usr/bin/wc /usr/bin/du /usr/bin/xargs /usr/bin/getfattr /usr/bin/getfacl
)

build_image_root() {
  local root=$1 program real lib
  mkdir -p "$root/etc" "$root/tmp" "$root/root" "$root/dev" "$root/proc" "$root/sys"
  chmod 1777 "$root/tmp"
  printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  for program in "${image_programs[@]}"; do
    [ -e "$program" ] || continue
    real=$(readlink -f "$program")
    mkdir -p "$root$(dirname "$program")"
    cp "$real" "$root$program"
    for lib in $(ldd "$real" 2>/dev/null | grep -o '/[^ ]*'); do
      mkdir -p "$root$(dirname "$lib")"
      cp -L -n "$lib" "$root$lib"
    done
  done
}

start() {
  mkdir -p "$state"
  if docker_ready; then
    echo "$DOCKER_HOST"
    return
  fi
  dockerd --storage-driver=vfs --iptables=false --ip-masq=false --bridge=none \
    --data-root="$state/data" --exec-root="$state/exec" --pidfile="$state/docker.pid" \
    -H "$DOCKER_HOST" >"$state/dockerd.log" 2>&1 &
  local waited=0
  until docker_ready; do
    sleep 1
    waited=$((waited + 1))
    if [ "$waited" -ge 90 ]; then
      echo "docker_engine.sh: the engine did not start; its log:" >&2
      tail -n 30 "$state/dockerd.log" >&2
      exit 1
    fi
  done
  watch_owner
  if [ "$contents" != --empty ] && ! /usr/bin/docker image inspect ubuntu:latest >/dev/null 2>&1; then
    local root="$state/image-root"
    rm -rf "$root"
    build_image_root "$root"
    tar -C "$root" -c . | /usr/bin/docker import -c 'CMD ["/bin/bash"]' - ubuntu:latest >/dev/null
    rm -rf "$root"
  fi
  echo "$DOCKER_HOST"
}

watch_owner() {
  local owner=${KR_ENGINE_OWNER:-}
  [ -n "$owner" ] || return 0
  (
    while kill -0 "$owner" 2>/dev/null && [ -d "$state" ]; do sleep 1; done
    [ -d "$state" ] && stop
  ) </dev/null >/dev/null 2>&1 &
}

docker_ready() {
  [ -S "$socket" ] && /usr/bin/docker version >/dev/null 2>&1
}

stop() {
  if [ -f "$state/docker.pid" ]; then
    local pid
    pid=$(cat "$state/docker.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  # Mounts the engine left behind (vfs layers of containers that were still running).
  local mount_point
  for mount_point in $(grep -o " $state/[^ ]*" /proc/mounts | sort -r || true); do
    umount -l "$mount_point" 2>/dev/null || true
  done
  rm -rf "$state"
}

case "$command" in
  start) start ;;
  stop) stop ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
