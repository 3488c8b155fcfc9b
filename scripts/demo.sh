#!/usr/bin/env bash
# Shows the main job of the installed programs as the backup client runs them: backs up a small
# Docker image with kr_module_docker_image in server mode into a media store in a directory,
# removes the image, restores it from the store by the record id krfd printed and checks that the
# very same image is back and runs. It uses the machine's Docker engine when one answers;
# otherwise it starts a private engine (tests/sandbox/docker_engine.sh) and stops it at the end.
# Everything it makes (work directory with the store, demo image, its task secret file) is removed
# when it ends; a failed step ends it with a non-zero status.
# It prints every command line it runs, before it runs it: the engine's start and stop, its mkdirs,
# the task secret it writes, its `docker image inspect` checks and its clean-up among them. It
# leaves out only its own bookkeeping: the `cd` to the source folder, the shell's tests of a file
# and the sed, tail, stat and find with which it reads back what those commands printed or left.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly program=/opt/korvane/bin/kr_module_docker_image
readonly docker=/usr/bin/docker
readonly engine_script=$PWD/tests/sandbox/docker_engine.sh
readonly tasks_dir=/opt/korvane/var/tasks
# A task id of this run only, so that no task secret file of a real task is touched.
readonly task_id=korvane-demo-$$
readonly task_secret=$tasks_dir/task_secret_$task_id

engine_state=""
work=""
image_id=""
made_secret=""
made_tasks_dir=""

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
# The words of a command line as a user would type them.
command_line() {
  local word line=""
  for word in "$@"; do line+="${line:+ }$(shell_word "$word")"; done
  printf '%s' "$line"
}
# Prints a command line as a user would type it, then runs it.
show_and_run() {
  printf '$ %s\n' "$(command_line "$@")"
  "$@"
}
# The same for a check whose answer is its status alone: its output is not shown.
show_and_check() {
  printf '$ %s\n' "$(command_line "$@")"
  "$@" >/dev/null 2>&1
}
# Prints `$ NAME=$(COMMAND...)` as a user would type it, then runs the command and keeps its
# output in the variable NAME.
show_and_keep() {
  local name=$1 output
  shift
  printf '$ %s=$(%s)\n' "$name" "$(command_line "$@")"
  output=$("$@") || return
  printf -v "$name" '%s' "$output"
}
# Prints lines of shell as a user would type them (a line that goes on a command begun above
# after the shell's "> " prompt), then runs them as printed, in a shell of their own.
show_and_run_lines() {
  local line
  while IFS= read -r line; do
    if [[ $line =~ ^([[:space:]]|done) ]]; then printf '> %s\n' "$line"; else printf '$ %s\n' "$line"; fi
  done <<<"$1"
  bash -euo pipefail -c "$1"
}

cleanup() {
  local status=$?
  set +e
  [ -n "$image_id" ] && show_and_check "$docker" rmi -f "$image_id"
  [ -n "$work" ] && show_and_run rm -rf "$work"
  [ -n "$made_secret" ] && show_and_run rm -f "$task_secret"
  [ -n "$made_tasks_dir" ] && show_and_check rmdir "$tasks_dir"
  [ -n "$engine_state" ] && show_and_check "$engine_script" stop "$engine_state"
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
  if show_and_check "$docker" version; then
    echo "Using the Docker engine of this machine (${DOCKER_HOST:-default socket})."
    return
  fi
  echo "No Docker engine answers; starting a private one (it is stopped at the end)."
  show_and_keep engine_state mktemp -d /tmp/kr-demo-docker-XXXXXX
  show_and_keep DOCKER_HOST "$engine_script" start "$engine_state"
  show_and_run export DOCKER_HOST
  echo "Private engine at $DOCKER_HOST"
}

# A free name for the demo image in $image: never touch an image the user already has.
choose_image_name() {
  image=korvane-demo:latest
  if show_and_check "$docker" image inspect "$image"; then
    echo "An image $image is there already: the demo's image takes another name."
    image="korvane-demo-$$:latest"
  fi
}

# A tiny image made without any registry: a shell, cat and their libraries, and one data file.
make_demo_image() {
  local name=$1 root="$work/image-root"
  show_and_run_lines "root=$(shell_word "$root")
name=$(shell_word "$name")
$(cat <<'LINES'
mkdir -p "$root/demo" "$root/tmp"
for tool in /bin/sh /bin/cat; do
  for file in "$tool" $(ldd "$tool" | grep -o '/[^ ]*'); do cp --parents -L "$file" "$root"; done
done
echo "Hello from the Korvane demo image, made $(date -u '+%Y-%m-%d %H:%M:%S UTC')" > "$root/demo/hello.txt"
tar -C "$root" -c . | /usr/bin/docker import -c 'CMD ["/bin/sh"]' -m 'Korvane demo image' - "$name"
rm -rf "$root"
LINES
)"
}

# The task secret file the backup client would have written for the task.
make_task_secret() {
  if [ ! -d "$tasks_dir" ]; then
    show_and_run mkdir -p "$tasks_dir"
    made_tasks_dir=1
  fi
  [ ! -e "$task_secret" ] || fail "$task_secret exists already"
  made_secret=1
  show_and_run_lines "(umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n' > $(shell_word "$task_secret"))"
  echo "Task $task_id, secret file $task_secret"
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

  step "1. A work directory and a demo image"
  show_and_keep work mktemp -d /tmp/kr-demo-XXXXXX
  local image backup_dir="$work/backup" restore_dir="$work/restore" store="$work/store" archive_name=korvane-demo
  show_and_run mkdir -p "$backup_dir" "$restore_dir" "$store"
  choose_image_name
  make_demo_image "$image"
  show_and_keep image_id "$docker" image inspect --format '{{.Id}}' "$image"
  echo "Made $image ($image_id)"

  step "2. A media store in a directory, and the task's secret file"
  echo "Store: $store"
  make_task_secret

  step "3. Back it up (server mode: the archive goes into the store, the snapshot into $backup_dir)"
  run_module "$work/backup.out" -b "$image" -d "$backup_dir" -n "$archive_name" -m "$store" -T "$task_id"
  local record snapshot="$backup_dir/$archive_name.snap"
  # The record id is the archive's path in the store, as krfd's transfer line names it.
  record=$(sed -n 's/^Transferred: \(.*\) [0-9][0-9]* bytes$/\1/p' "$work/backup.out" | tail -n 1)
  [ -n "$record" ] || fail "the backup printed no Transferred line"
  [ -s "$store/$record" ] || fail "no archive $store/$record in the store"
  [ -s "$snapshot" ] || fail "no snapshot $snapshot"
  local name tag
  name=$(sed -n 's/^MODULE SETTING:new_image_name://p' "$work/backup.out")
  tag=$(sed -n 's/^MODULE SETTING:tag://p' "$work/backup.out")
  if [ -z "$name" ] || [ -z "$tag" ]; then fail "the backup printed no image name and tag"; fi
  echo "Record $record: $store/$record ($(stat -c %s "$store/$record") bytes); snapshot $snapshot"
  echo "The image's name to restore: $name:$tag"

  step "4. Remove the image"
  show_and_run "$docker" rmi "$image"
  if show_and_check "$docker" image inspect "$image_id"; then fail "the image is still there"; fi
  echo "The image $image_id is gone."

  step "5. Restore it from the store (the record id, the snapshot of its backup)"
  run_module "$work/restore.out" -r "$record" -M "$snapshot" -m "$store" -T "$task_id" -d "$restore_dir" \
    -e "last:true,new_image_name:$name,tag:$tag"

  step "6. Check it"
  local restored_id
  show_and_keep restored_id "$docker" image inspect --format '{{.Id}}' "$name:$tag" ||
    fail "no image $name:$tag after the restore"
  [ "$restored_id" = "$image_id" ] || fail "restored image $restored_id is not $image_id"
  echo "$name:$tag is back with the same ID $restored_id"
  show_and_run "$docker" run --rm --network none "$name:$tag" /bin/cat /demo/hello.txt
  [ -z "$(find "$restore_dir" -type f)" ] || fail "the restore left files in $restore_dir"

  step "7. Clean up (work directory and store, demo image, task secret file$([ -n "$engine_state" ] && echo ', private engine'))"
}

main "$@"
