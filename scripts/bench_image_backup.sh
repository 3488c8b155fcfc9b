#!/usr/bin/env bash
# Benchmark (not a test): the installed Docker programs as the backup client runs them (server
# mode, `-m STORE -T TASK` with a media store in a directory) against what Docker and tar/zstd do
# alone on the same data. Each row runs our command and its peers in turn (A B C A B C ...), RUNS
# times each, and prints the medians, the ratio ours / peer, the row's goal and the peak memory
# (RSS of the largest process of the command: the program, krfd or the docker client).
#   image backup (default compression)  vs `docker save -o FILE` and vs `docker save | zstd -1`
#   image restore                       vs `docker load -i FILE`
#   volume backup (-z 2, zstd level 1)  vs `tar | zstd -1 -T1` over the volume's directory
# The image (half random, half text) is made with `docker import`; the volume is filled through its
# directory on this machine. Before each command the page cache is written back (sync).
# Uses the Docker engine that answers (DOCKER_HOST or the default socket), or a private one that it
# starts and stops (always with --private-engine). It removes all it made, also when interrupted.
# Usage (as root): scripts/bench_image_backup.sh [--runs N] [--size-mb N] [--volume-size-mb N]
#                                               [--dir PARENT] [--private-engine]
set -euo pipefail
# shellcheck source=scripts/bench_common.sh
. "$(dirname "$0")/bench_common.sh"
cd "$(dirname "$0")/.."

readonly bin=/opt/korvane/bin
readonly image_program=$bin/kr_module_docker_image
readonly volume_program=$bin/kr_module_docker_volume
readonly krfd=$bin/krfd
readonly docker=/usr/bin/docker
readonly engine_script=$PWD/tests/sandbox/docker_engine.sh
readonly tasks_dir=/opt/korvane/var/tasks
# A task of this run only, so that no task secret file of a real task is touched.
readonly task_id=korvane-bench-$$
readonly task_secret=$tasks_dir/task_secret_$task_id
readonly image=korvane-bench-$$:latest
readonly volume=korvane-bench-$$

runs=5
size_mb=500
volume_size_mb=1024
parent=${TMPDIR:-/tmp}
private_engine=no

usage() {
  cat >&2 <<'EOF'
usage: bench_image_backup.sh [--runs N] [--size-mb N] [--volume-size-mb N] [--dir PARENT] [--private-engine]
  --runs N             runs of each command; medians are printed (default 5)
  --size-mb N          size of the image (default 500)
  --volume-size-mb N   size of the data in the volume (default 1024)
  --dir PARENT         where the work directories and the store go (default $TMPDIR or /tmp)
  --private-engine     start a private Docker engine even when one answers
EOF
  exit 2
}


while [ $# -gt 0 ]; do
  case $1 in
    --private-engine) private_engine=yes; shift; continue ;;
  esac
  [ $# -ge 2 ] || usage
  case $1 in
    --runs) runs=$2 ;;
    --size-mb) size_mb=$2 ;;
    --volume-size-mb) volume_size_mb=$2 ;;
    --dir) parent=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for count in "$runs" "$size_mb" "$volume_size_mb"; do
  is_count "$count" || { echo "--runs, --size-mb and --volume-size-mb need positive numbers" >&2; exit 2; }
done

missing=()
for tool in /usr/bin/time "$docker" tar zstd sync awk; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
for program in "$image_program" "$volume_program" "$krfd"; do
  [ -x "$program" ] || missing+=("$program")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]}" >&2
  echo "(Debian packages: time, docker.io, tar, zstd; the programs: scripts/setup.sh installs them)" >&2
  exit 2
fi
[ "$(id -u)" = 0 ] || { echo "run it as root (the programs and the volume's directory need it)" >&2; exit 2; }
[ -d "$parent" ] || { echo "no directory $parent" >&2; exit 2; }

engine_state=""
work=""
made_image=""
image_id=""
made_volume=""
made_secret=""
made_tasks_dir=""
cleanup() {
  set +e
  if [ -n "$made_image" ]; then
    "$docker" rmi -f "$image" >/dev/null 2>&1
    [ -z "$image_id" ] || "$docker" rmi -f "$image_id" >/dev/null 2>&1
  fi
  [ -n "$made_volume" ] && "$docker" volume rm -f "$volume" >/dev/null 2>&1
  [ -n "$work" ] && rm -rf "$work"
  [ -n "$made_secret" ] && rm -f "$task_secret"
  [ -n "$made_tasks_dir" ] && rmdir "$tasks_dir" 2>/dev/null
  [ -n "$engine_state" ] && "$engine_script" stop "$engine_state" >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$private_engine" = yes ] || ! "$docker" version >/dev/null 2>&1; then
  command -v dockerd >/dev/null || { echo "no Docker engine answers and dockerd is missing (docker.io)" >&2; exit 2; }
  echo "starting a private Docker engine (stopped at the end) ..."
  engine_state=$(mktemp -d /tmp/kr-bench-docker-XXXXXX)
  DOCKER_HOST=$("$engine_script" start "$engine_state")
  export DOCKER_HOST
fi
"$docker" image inspect ubuntu >/dev/null 2>&1 ||
  { echo "the engine has no image 'ubuntu', which the volume program runs its helpers in (use --private-engine)" >&2; exit 2; }

work=$(mktemp -d "$parent/kr-bench-image-XXXXXX")
store=$work/store   # the media store
backup_dir=$work/w  # the work directory of the backups: the snapshot files
restore_dir=$work/r # the work directory of the restores
out=$work/out       # what a peer writes
mkdir -p "$store" "$backup_dir" "$restore_dir" "$out"

[ -d "$tasks_dir" ] || { mkdir -p "$tasks_dir"; made_tasks_dir=1; }
[ ! -e "$task_secret" ] || { echo "$task_secret exists already" >&2; exit 1; }
made_secret=1
(umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$task_secret")

rows=()
details=()
# LABEL PEER_LABEL GOAL OURS_TIMES PEER_TIMES OURS_RSS PEER_RSS (the lists as words of one string)
add_row() {
  local ours peer r
  # shellcheck disable=SC2086  # the lists are words
  ours=$(median $4)
  # shellcheck disable=SC2086
  peer=$(median $5)
  r=$(ratio "$ours" "$peer")
  # shellcheck disable=SC2086
  rows+=("$(printf "$row_format" "$1" "$2" "$ours" "$peer" "$r" "$(shown_goal "$3")" "$(goal_met "$r" "$3")" \
    "$(mib "$(maximum $6)")" "$(mib "$(maximum $7)")")")
  details+=("$1: ours $4 | $2: $5")
}

# An image of about SIZE MB: half random data in five files, half compressible text.
make_image() {
  local root=$work/image-root half_kib=$(($1 * 1024 / 2)) i
  mkdir -p "$root/data/random" "$root/data/text"
  set +o pipefail
  for i in 1 2 3 4 5; do head -c "$((half_kib / 5 + 1))K" /dev/urandom >"$root/data/random/blob$i.bin"; done
  yes 'INFO 2024-01-01 12:00:00 worker[42]: request handled in 3 ms, status 200' |
    head -c "$((half_kib / 2 + 1))K" >"$root/data/text/service.log"
  seq 1 100000000 | head -c "$((half_kib / 2 + 1))K" >"$root/data/text/numbers.txt"
  set -o pipefail
  made_image=yes
  tar -C "$root" -c . | "$docker" import -m "Korvane benchmark image" - "$image" >/dev/null
  rm -rf "$root"
  # Not into made_image: a command substitution cut short by Ctrl-C would still empty it.
  image_id=$("$docker" image inspect --format '{{.Id}}' "$image")
}

# Empties the store and the backup work directory between backups.
fresh_store() { rm -rf "$store" "$backup_dir" && mkdir -p "$store" "$backup_dir"; }
# The record id that a backup's krfd named in its "Transferred: RECORD SIZE bytes" line.
record_of_last_run() { sed -n 's/^Transferred: \(.*\) [0-9][0-9]* bytes$/\1/p' "$work/cmd.out" | tail -n 1; }
expect_image_back() {
  [ "$("$docker" image inspect --format '{{.Id}}' "$1" 2>/dev/null)" = "$image_id" ] ||
    { echo "$2 did not give the image $image_id back as $1" >&2; exit 1; }
}

echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "$work on $(df --output=fstype "$work" | tail -n 1); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "engine: $("$docker" version --format '{{.Server.Version}}'), storage driver $("$docker" info --format '{{.Driver}}')"
echo "making the image (${size_mb} MB: half random, half text) ..."
make_image "$size_mb"

# Image backup: ours, docker save -o, docker save | zstd -1, in turn.
echo "image backup and save, $runs runs ..."
backup_times="" backup_rss="" save_times="" save_rss="" zstd_times="" zstd_rss=""
for _ in $(seq 1 "$runs"); do
  fresh_store
  run_measured "$image_program" -b "$image" -d "$backup_dir" -n image -m "$store" -T "$task_id"
  backup_times+=" $last_seconds" backup_rss+=" $last_rss_kib"
  rm -f "$out/image.tar"
  run_measured "$docker" save -o "$out/image.tar" "$image"
  save_times+=" $last_seconds" save_rss+=" $last_rss_kib"
  rm -f "$out/image.tar.zst"
  run_measured sh -c '"$1" save "$2" | zstd -q -1 -f -o "$3"' sh "$docker" "$image" "$out/image.tar.zst"
  zstd_times+=" $last_seconds" zstd_rss+=" $last_rss_kib"
  rm -f "$out/image.tar.zst"
done
fresh_store
run_measured "$image_program" -b "$image" -d "$backup_dir" -n image -m "$store" -T "$task_id"
image_record=$(record_of_last_run)
restored_name=$(sed -n 's/^MODULE SETTING:new_image_name://p' "$work/cmd.out")
restored_tag=$(sed -n 's/^MODULE SETTING:tag://p' "$work/cmd.out")
if [ -z "$image_record" ] || [ ! -s "$store/$image_record" ]; then
  echo "the image backup left no record in the store" >&2
  exit 1
fi
if [ -z "$restored_name" ] || [ -z "$restored_tag" ]; then
  echo "the image backup printed no name and tag" >&2
  exit 1
fi
cp "$backup_dir/image.snap" "$work/image.snap"
image_bytes=$(stat -c %s "$out/image.tar")
archive_bytes=$(stat -c %s "$store/$image_record")
add_row "image backup" "docker save -o" 1.20 "$backup_times" "$save_times" "$backup_rss" "$save_rss"
add_row "image backup" "docker save | zstd -1" 1.00 "$backup_times" "$zstd_times" "$backup_rss" "$zstd_rss"

# Image restore: ours from the store, docker load of the saved file, in turn; each into an engine
# without the image.
echo "image restore and load, $runs runs ..."
restore_times="" restore_rss="" load_times="" load_rss=""
for _ in $(seq 1 "$runs"); do
  "$docker" rmi -f "$image_id" >/dev/null
  rm -rf "$restore_dir" && mkdir -p "$restore_dir"
  cp "$work/image.snap" "$backup_dir/restore.snap"  # a server-mode restore deletes the snapshot it read
  run_measured "$image_program" -r "$image_record" -M "$backup_dir/restore.snap" -m "$store" -T "$task_id" \
    -d "$restore_dir" -e "last:true,new_image_name:$restored_name,tag:$restored_tag"
  restore_times+=" $last_seconds" restore_rss+=" $last_rss_kib"
  expect_image_back "$restored_name:$restored_tag" "the restore"
  "$docker" rmi -f "$image_id" >/dev/null
  run_measured "$docker" load -i "$out/image.tar"
  load_times+=" $last_seconds" load_rss+=" $last_rss_kib"
  expect_image_back "$image" "docker load"
done
add_row "image restore" "docker load -i" - "$restore_times" "$load_times" "$restore_rss" "$load_rss"
rm -f "$out/image.tar"
fresh_store

# Volume backup: ours with zstd level 1 (-z 2), tar | zstd -1 -T1 over the volume's directory.
echo "filling the volume (${volume_size_mb} MB of mixed data) ..."
made_volume=yes
"$docker" volume create --label "korvane.bench=$$" "$volume" >/dev/null
mountpoint=$("$docker" volume inspect --format '{{.Mountpoint}}' "$volume")
[ -d "$mountpoint" ] || { echo "the volume's directory $mountpoint is not on this machine" >&2; exit 1; }
make_mixed_data "$mountpoint" "$volume_size_mb"
volume_bytes=$(du -sb "$mountpoint" | cut -f1)
echo "volume backup, $runs runs ..."
volume_times="" volume_rss="" tar_times="" tar_rss=""
for _ in $(seq 1 "$runs"); do
  fresh_store
  run_measured "$volume_program" -b "$volume" -d "$backup_dir" -n volume -m "$store" -T "$task_id" -z 2
  volume_times+=" $last_seconds" volume_rss+=" $last_rss_kib"
  [ -n "$(record_of_last_run)" ] || { echo "the volume backup named no record" >&2; exit 1; }
  volume_archive_bytes=$(stat -c %s "$store/$(record_of_last_run)")
  rm -f "$out/volume.tar.zst"
  run_measured sh -c 'tar -cf - -C "$1" . | zstd -q -1 -T1 -f -o "$2"' sh "$mountpoint" "$out/volume.tar.zst"
  tar_times+=" $last_seconds" tar_rss+=" $last_rss_kib"
  volume_peer_bytes=$(stat -c %s "$out/volume.tar.zst")
  rm -f "$out/volume.tar.zst"
done
add_row "volume backup -z 2" "tar | zstd -1 -T1" 1.30 "$volume_times" "$tar_times" "$volume_rss" "$tar_rss"

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "image: $image_bytes bytes as saved, archive $archive_bytes bytes; volume: $volume_bytes bytes of data," \
  "archive $volume_archive_bytes bytes, tar | zstd $volume_peer_bytes bytes"
echo "runs: $runs (A B ... in turn, medians); goal: ours / peer at most this; MiB: peak RSS of the largest process"
echo
print_header
printf '%s\n' "${rows[@]}"
echo
echo "all runs (seconds):"
printf '  %s\n' "${details[@]}"
