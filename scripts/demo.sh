#!/usr/bin/env bash
# Shows the main job of the installed programs: backs up a small Docker image with
# kr_module_docker_image in autonomous mode, removes the image, restores it from the archive and
# checks that the very same image is back and runs. It uses the machine's Docker engine when one
# answers; otherwise it starts a private engine (tests/sandbox/docker_engine.sh) and stops it at
# the end. Everything it makes (work directory, demo image) is removed when it ends; a failed step
# ends it with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly program=/opt/korvane/bin/kr_module_docker_image
readonly docker=/usr/bin/docker
readonly engine_script=$PWD/tests/sandbox/docker_engine.sh

engine_state=""
work=""
image_id=""

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }
# A word as a user would type it: bare when that is safe, else in single quotes.
shell_word() {
  if [[ $1 =~ ^[A-Za-z0-9_./:,=@%+-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}
# Prints a command line as a user would type it, then runs it.
show_and_run() {
  local word
  printf '$'
  for word in "$@"; do printf ' %s' "$(shell_word "$word")"; done
  printf '\n'
  "$@"
}

cleanup() {
  local status=$?
  set +e
  if [ -n "$image_id" ]; then
    "$docker" rmi -f "$image_id" >/dev/null 2>&1
  fi
  [ -n "$work" ] && rm -rf "$work"
  if [ -n "$engine_state" ]; then
    "$engine_script" stop "$engine_state" >/dev/null 2>&1
  fi
  if [ "$status" -eq 0 ]; then
    printf '\nDemonstration complete: the image was backed up, removed and restored.\n'
  else
    printf '\ndemo: the demonstration FAILED (status %s)\n' "$status" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

use_engine() {
  step "Docker engine"
  if "$docker" version >/dev/null 2>&1; then
    echo "Using the Docker engine of this machine (${DOCKER_HOST:-default socket})."
    return
  fi
  echo "No Docker engine answers; starting a private one (it is stopped at the end)."
  engine_state=$(mktemp -d /tmp/kr-demo-docker-XXXXXX)
  DOCKER_HOST=$("$engine_script" start "$engine_state")
  export DOCKER_HOST
  echo "Private engine at $DOCKER_HOST"
}

# A free name for the demo image: never touch an image the user already has.
choose_image_name() {
  local name=korvane-demo:latest
  if "$docker" image inspect "$name" >/dev/null 2>&1; then
    name="korvane-demo-$$:latest"
  fi
  echo "$name"
}

# A tiny image made without any registry: a shell, cat and their libraries, and one data file.
make_demo_image() {
  local name=$1 root="$work/image-root" tool real lib
  mkdir -p "$root/demo" "$root/tmp"
  for tool in /bin/sh /bin/cat; do
    real=$(readlink -f "$tool")
    mkdir -p "$root$(dirname "$tool")"
    cp "$real" "$root$tool"
    for lib in $(ldd "$real" 2>/dev/null | grep -o '/[^ ]*'); do
      mkdir -p "$root$(dirname "$lib")"
      cp -L -n "$lib" "$root$lib"
    done
  done
  echo "Hello from the Korvane demo image, made $(date -u '+%Y-%m-%d %H:%M:%S UTC')" >"$root/demo/hello.txt"
  tar -C "$root" -c . | "$docker" import -c 'CMD ["/bin/sh"]' -m "Korvane demo image" - "$name" >/dev/null
  rm -rf "$root"
}

# Runs the module, shows its output indented and keeps its standard output in $1.
run_module() {
  local out_file=$1 status=0
  shift
  show_and_run "$program" "$@" >"$out_file" 2>"$out_file.err" || status=$?
  sed -n '1p' "$out_file"
  sed -e '1d' -e '/^[[:space:]]*$/d' -e 's/^/    /' "$out_file"
  sed 's/^/    (stderr) /' "$out_file.err"
  [ "$status" -eq 0 ] || fail "kr_module_docker_image ended with status $status"
}

main() {
  [ -x "$program" ] || fail "$program is not installed (run scripts/setup.sh)"
  [ -x "$docker" ] || fail "$docker is missing (Debian package docker.io)"
  use_engine

  work=$(mktemp -d /tmp/kr-demo-XXXXXX)
  local image backup_dir="$work/backup" restore_dir="$work/restore" archive_name=korvane-demo
  mkdir -p "$backup_dir" "$restore_dir"
  image=$(choose_image_name)

  step "1. A demo image"
  make_demo_image "$image"
  image_id=$("$docker" image inspect --format '{{.Id}}' "$image")
  echo "Made $image ($image_id)"

  step "2. Back it up (autonomous mode: the archive goes into $backup_dir)"
  run_module "$work/backup.out" -b "$image" -d "$backup_dir" -n "$archive_name" --autonomous
  local archive="$backup_dir/$archive_name.krfd"
  [ -s "$archive" ] || fail "no archive $archive"
  local name tag
  name=$(sed -n 's/^MODULE SETTING:new_image_name://p' "$work/backup.out")
  tag=$(sed -n 's/^MODULE SETTING:tag://p' "$work/backup.out")
  if [ -z "$name" ] || [ -z "$tag" ]; then fail "the backup printed no image name and tag"; fi
  echo "Archive: $archive ($(stat -c %s "$archive") bytes); the image's name to restore: $name:$tag"

  step "3. Remove the image"
  show_and_run "$docker" rmi "$image"
  if "$docker" image inspect "$image_id" >/dev/null 2>&1; then fail "the image is still there"; fi
  echo "The image $image_id is gone."

  step "4. Restore it from the archive (the record and the client archive are the archive's path)"
  run_module "$work/restore.out" -r "$archive" --client-archive "$archive" --autonomous -d "$restore_dir" \
    -e "last:true,new_image_name:$name,tag:$tag"

  step "5. Check it"
  local restored_id
  restored_id=$("$docker" image inspect --format '{{.Id}}' "$name:$tag" 2>/dev/null) ||
    fail "no image $name:$tag after the restore"
  [ "$restored_id" = "$image_id" ] || fail "restored image $restored_id is not $image_id"
  echo "$name:$tag is back with the same ID $restored_id"
  show_and_run "$docker" run --rm --network none "$name:$tag" /bin/cat /demo/hello.txt
  [ -z "$(ls -A "$restore_dir")" ] || fail "the restore left files in $restore_dir"

  step "6. Clean up (work directory, demo image$([ -n "$engine_state" ] && echo ', private engine'))"
}

main "$@"
