#!/usr/bin/env bash
# A private OpenSSH server on loopback for the tests, and root's ssh client set up to reach it.
# Runs inside the test sandbox only: the client's key, configuration and known_hosts come from a
# tmpfs mounted over /root/.ssh in the sandbox's private mount namespace (over an overlay of
# /root when the host has no /root/.ssh), so nothing of the host's root account changes.
#   sshd.sh start STATE_DIR [PRIVATE_DIR...]
#                             starts sshd on 127.0.0.1 and a free port; prints the port
#   sshd.sh stop STATE_DIR    stops it by its pid and takes the client set-up down again
# STATE_DIR holds the server's configuration, host key, authorised key, pid file and log.
# With PRIVATE_DIRs the server stands for another host: it runs in a mount namespace of its own
# with a fresh tmpfs over /opt/korvane (the product directories and a copy of this sandbox's
# krfd) and over each PRIVATE_DIR (made first when missing), so that its sessions see their own
# files there and the same files as this side everywhere else. /proc/<its pid>/root/PATH shows
# that view from outside.
# One server per mount namespace at a time. With KR_SSHD_OWNER=PID in the environment the server
# also ends when that process is gone (a test program that died), at the latest a second later.
set -euo pipefail

command=${1:?usage: sshd.sh start|stop STATE_DIR}
state=${2:?usage: sshd.sh start|stop STATE_DIR}
shift 2

in_sandbox() {
  grep -q '^korvane-sandbox /opt/korvane tmpfs ' /proc/self/mounts
}

free_port_candidate() {
  local port
  while true; do
    port=$((20000 + RANDOM % 40000))
    # Nothing may answer there yet.
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

write_server_config() {
  local port=$1
  cat >"$state/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:$port
HostKey $state/host_key
PidFile $state/sshd.pid
AuthorizedKeysFile $state/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
Subsystem sftp internal-sftp
LogLevel VERBOSE
CONFIG
}

# The own file-system view of a server that stands for another host (see above); runs in the
# new mount namespace and then becomes sshd.
serve_apart() {
  local private
  mount -t tmpfs -o mode=0755 korvane-remote /opt/korvane
  mkdir -p /opt/korvane/bin /opt/korvane/etc /opt/korvane/log /opt/korvane/var/tasks \
    /opt/korvane/var/korvane-modules /opt/korvane/keys /opt/korvane/scripts
  if [ -e "$state/krfd" ]; then cp "$state/krfd" /opt/korvane/bin/krfd; fi
  for private in "$@"; do
    mount -t tmpfs -o mode=0755 korvane-remote-private "$private"
  done
  exec /usr/sbin/sshd -D -f "$state/sshd_config" -E "$state/sshd.log" </dev/null >/dev/null 2>&1
}

# Root's ~/.ssh inside this namespace: the test client key, a known_hosts that knows the
# server's host key, and a configuration that uses nothing else.
set_up_client() {
  local port=$1
  if [ ! -d /root/.ssh ]; then
    mkdir -p "$state/home-layer"
    mount -t tmpfs -o mode=0700 sshd-fixture-home "$state/home-layer"
    mkdir -p "$state/home-layer/upper" "$state/home-layer/work"
    chmod 0700 "$state/home-layer/upper"
    mount -t overlay sshd-fixture-root -o "lowerdir=/root,upperdir=$state/home-layer/upper,workdir=$state/home-layer/work" /root
    mkdir /root/.ssh
    if [ -f /root/.bashrc ]; then : >/root/.bashrc; fi  # the overlay shows the file, not the bind over it
    touch "$state/root-overlay"
  fi
  mount -t tmpfs -o mode=0700 sshd-fixture-ssh /root/.ssh
  cp "$state/client_key" /root/.ssh/id_ed25519
  cp "$state/client_key.pub" /root/.ssh/id_ed25519.pub
  echo "[127.0.0.1]:$port $(cat "$state/host_key.pub")" >/root/.ssh/known_hosts
  printf 'Host *\n  IdentityFile ~/.ssh/id_ed25519\n  IdentitiesOnly yes\n  UserKnownHostsFile ~/.ssh/known_hosts\n  GlobalKnownHostsFile /dev/null\n' \
    >/root/.ssh/config
  chmod 0600 /root/.ssh/*
}

tear_down_client() {
  if grep -q ' /root/.ssh tmpfs ' /proc/self/mounts; then umount /root/.ssh; fi
  if [ -e "$state/root-overlay" ]; then
    umount /root
    umount "$state/home-layer"
  fi
  if [ -e "$state/quiet-bashrc" ]; then umount /root/.bashrc; fi
}

# Every remote command runs in a bash started by sshd, and such a bash reads root's ~/.bashrc: what
# the machine's owner keeps there (a slow pyenv set-up, say) would run on every command and make the
# tests slow and their timing unpredictable. Inside this namespace the file is empty; done before
# the server starts, so that a server in a mount namespace of its own sees it too.
quiet_root_bashrc() {
  if [ -f /root/.bashrc ] && [ ! -e "$state/quiet-bashrc" ]; then
    mount --bind /dev/null /root/.bashrc
    touch "$state/quiet-bashrc"
  fi
}

running() {
  local pid=$1
  [ -r "/proc/$pid/stat" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]
}

wait_until_listening() {
  local port=$1 pid=$2 waited=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    running "$pid" || return 1
    sleep 0.1
    waited=$((waited + 1))
    [ "$waited" -lt 600 ] || return 1
  done
}

watch_owner() {
  local pid=$1 owner=${KR_SSHD_OWNER:-}
  [ -n "$owner" ] || return 0
  (
    while kill -0 "$owner" 2>/dev/null && running "$pid"; do sleep 1; done
    kill "$pid" 2>/dev/null || true
  ) </dev/null >/dev/null 2>&1 &
}

start() {
  in_sandbox || { echo "sshd.sh: run it inside tests/sandbox/sandbox.sh" >&2; exit 1; }
  mkdir -p "$state" /run/sshd
  chmod 0755 /run/sshd
  local private
  for private in "$@"; do
    case "$private" in
      /*) mkdir -p "$private" ;;
      *) echo "sshd.sh: a private directory must be an absolute path: $private" >&2; exit 2 ;;
    esac
  done
  if [ "$#" -gt 0 ] && [ -x /opt/korvane/bin/krfd ]; then cp /opt/korvane/bin/krfd "$state/krfd"; fi
  ssh-keygen -q -t ed25519 -N '' -C sshd-fixture-host -f "$state/host_key"
  ssh-keygen -q -t ed25519 -N '' -C sshd-fixture-client -f "$state/client_key"
  cp "$state/client_key.pub" "$state/authorized_keys"
  quiet_root_bashrc
  local port pid attempt
  for attempt in 1 2 3 4 5; do
    port=$(free_port_candidate)
    write_server_config "$port"
    /usr/sbin/sshd -t -f "$state/sshd_config"
    # Its own output goes to the log: the caller's pipes must not stay open behind it. unshare
    # and the script become sshd (exec), so $! is the server's pid either way.
    if [ "$#" -gt 0 ]; then
      unshare --mount --propagation private -- "$0" serve-apart "$state" "$@" </dev/null >/dev/null 2>&1 &
    else
      /usr/sbin/sshd -D -f "$state/sshd_config" -E "$state/sshd.log" </dev/null >/dev/null 2>&1 &
    fi
    pid=$!
    echo "$pid" >"$state/sshd.run.pid"
    if wait_until_listening "$port" "$pid"; then
      echo "$port" >"$state/port"
      watch_owner "$pid"
      set_up_client "$port"
      echo "$port"
      return
    fi
    # Another process took the port first: try the next one.
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "sshd.sh: sshd did not start; its log:" >&2
  tail -n 20 "$state/sshd.log" >&2 || true
  exit 1
}

stop() {
  tear_down_client
  if [ -f "$state/sshd.run.pid" ]; then
    local pid waited=0
    pid=$(cat "$state/sshd.run.pid")
    kill "$pid" 2>/dev/null || true
    while running "$pid" && [ "$waited" -lt 300 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}

case "$command" in
  start) start "$@" ;;
  stop) stop ;;
  serve-apart) serve_apart "$@" ;;
  *) echo "usage: sshd.sh start|stop STATE_DIR [PRIVATE_DIR...]" >&2; exit 2 ;;
esac
