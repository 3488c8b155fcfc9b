#!/usr/bin/env bash
# Benchmark (not a test): backs up an image of about 500 MB (half random, half compressible data)
# with the installed kr_module_docker_image in autonomous mode and compares the whole backup's wall
# time with `docker save` of the same image alone. It also times krfd alone on the saved image
# file (what the backup adds to the save) and, for reference, the restore against `docker load`.
# Each measure is taken RUNS times (alternating) and the median is printed.
# Uses the machine's Docker engine when one answers, else a private one that it starts and stops.
# Usage (as root): scripts/bench_image_backup.sh [--runs N] [--size-mb N]
set -euo pipefail
cd "$(dirname "$0")/.."

readonly program=/opt/korvane/bin/kr_module_docker_image
readonly krfd=/opt/korvane/bin/krfd
readonly docker=/usr/bin/docker
readonly engine_script=$PWD/tests/sandbox/docker_engine.sh

runs=3
size_mb=500
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --size-mb) size_mb=$2; shift 2 ;;
    *) echo "usage: bench_image_backup.sh [--runs N] [--size-mb N]" >&2; exit 2 ;;
  esac
done
if [ ! -x "$program" ] || [ ! -x "$krfd" ]; then
  echo "install the programs first (scripts/setup.sh)" >&2
  exit 2
fi

engine_state=""
work=""
image_id=""
cleanup() {
  set +e
  [ -n "$image_id" ] && "$docker" rmi -f "$image_id" >/dev/null 2>&1
  [ -n "$work" ] && rm -rf "$work"
  [ -n "$engine_state" ] && "$engine_script" stop "$engine_state" >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! "$docker" version >/dev/null 2>&1; then
  engine_state=$(mktemp -d /tmp/kr-bench-docker-XXXXXX)
  DOCKER_HOST=$("$engine_script" start "$engine_state")
  export DOCKER_HOST
fi
work=$(mktemp -d /tmp/kr-bench-image-XXXXXX)

# Wall seconds of a command (its output goes to $work/last.out and last.err); fails on failure.
seconds_of() {
  local start end
  sync
  start=$(date +%s.%N)
  "$@" >"$work/last.out" 2>"$work/last.err" || { echo "failed: $*" >&2; cat "$work/last.out" "$work/last.err" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

make_image() {
  local root="$work/image-root" half=$((size_mb / 2)) i
  mkdir -p "$root/data/random" "$root/data/text"
  set +o pipefail  # the generators end by SIGPIPE once head has enough
  for i in 1 2 3 4 5; do   # five random files, 10% of the size each
    head -c "$((half / 5))M" /dev/urandom >"$root/data/random/blob$i.bin"
  done
  yes 'INFO 2024-01-01 12:00:00 worker[42]: request handled in 3 ms, status 200' |
    head -c "$((half / 2))M" >"$root/data/text/service.log"
  seq 1 100000000 | head -c "$((half / 2))M" >"$root/data/text/numbers.txt"
  set -o pipefail
  tar -C "$root" -c . | "$docker" import -m "Korvane benchmark image" - "korvane-bench-$$:latest" >/dev/null
  rm -rf "$root"
  image_id=$("$docker" image inspect --format '{{.Id}}' "korvane-bench-$$:latest")
}

echo "Making the image (${size_mb} MB: half random, half compressible text) ..."
make_image
image="korvane-bench-$$:latest"

save_times=() backup_times=() krfd_times=() load_times=() restore_times=()
for run in $(seq 1 "$runs"); do
  echo "run $run/$runs"
  rm -f "$work/save.tar"
  save_times+=("$(seconds_of "$docker" save -o "$work/save.tar" "$image")")
  image_bytes=$(stat -c %s "$work/save.tar")

  rm -rf "$work/backup" "$work/restore" && mkdir -p "$work/backup" "$work/restore"
  backup_times+=("$(seconds_of "$program" -b "$image" -d "$work/backup" -n bench --autonomous)")
  archive="$work/backup/bench.krfd"
  archive_bytes=$(stat -c %s "$archive")

  # krfd alone, with the options the module gives it, on the image file the backup saved.
  rm -rf "$work/krfd-only" && mkdir -p "$work/krfd-only/meta"
  krfd_times+=("$(seconds_of "$krfd" -a sha2 -2 -b 16384 -c "$work/backup/bench/krfd.list" -z None \
    -n "$work/krfd-only/bench.krfd" -m "$work/krfd-only/meta/bench.meta")")
  rm -rf "$work/krfd-only" "$work/backup/bench"

  "$docker" rmi "$image" >/dev/null
  restore_times+=("$(seconds_of "$program" -r "$archive" --client-archive "$archive" --autonomous \
    -d "$work/restore" -e "last:true,new_image_name:korvane-bench-$$,tag:latest")")
  [ "$("$docker" image inspect --format '{{.Id}}' "$image")" = "$image_id" ] || { echo "restore gave another image" >&2; exit 1; }

  "$docker" rmi "$image" >/dev/null
  load_times+=("$(seconds_of "$docker" load -i "$work/save.tar")")
  [ "$("$docker" image inspect --format '{{.Id}}' "$image")" = "$image_id" ] || { echo "load gave another image" >&2; exit 1; }
  rm -f "$work/save.tar"
done

save=$(echo "${save_times[*]}" | median)
backup=$(echo "${backup_times[*]}" | median)
krfd_only=$(echo "${krfd_times[*]}" | median)
load=$(echo "${load_times[*]}" | median)
restore=$(echo "${restore_times[*]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "engine: $("$docker" version --format '{{.Server.Version}}'), storage driver $("$docker" info --format '{{.Driver}}')"
echo "image: $image_bytes bytes as saved; archive: $archive_bytes bytes (krfd -z None)"
echo "runs: $runs (median; all: save ${save_times[*]} | backup ${backup_times[*]})"
printf '%-36s %8s s\n' "docker save alone" "$save" \
  "kr_module_docker_image backup" "$backup" \
  "  of which krfd alone would take" "$krfd_only" \
  "docker load alone" "$load" \
  "kr_module_docker_image restore" "$restore"
echo "backup / save ratio: $(ratio "$backup" "$save")"
echo "restore / load ratio: $(ratio "$restore" "$load")"
