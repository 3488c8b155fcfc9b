#!/usr/bin/env bash
# Runs both benchmark scripts on a tiny input, one run each (the krfd one twice: its rows of mixed
# data, then its trees scaled down), against the programs in /opt/korvane/bin (the sandbox puts
# the built ones there) and the engine of DOCKER_HOST. Checks that each finishes with status 0,
# prints every row with its ratio, the memory table and the table of the trees, and leaves nothing
# behind; then that an interrupted image benchmark (Ctrl-C to its process group in the middle of
# the backups) removes all it made too, and that a krfd whose cipher fails or encrypts nothing
# fails the krfd benchmark. Times are not checked.
# Usage: bench_scripts_test.sh SOURCE_DIR
set -uo pipefail

source_dir=${1:?usage: bench_scripts_test.sh SOURCE_DIR}
. "$source_dir/tests/sandbox/script_test_kit.sh" bench-test
need_docker_host
readonly docker=/usr/bin/docker
readonly tasks_dir=/opt/korvane/var/tasks

# The line of OUTPUT that starts with LABEL and PEER in their columns, without those columns.
row_rest() {
  local output=$1 prefix line
  prefix=$(printf '%-32s %-26s ' "$2" "$3")
  while IFS= read -r line; do
    if [[ $line == "$prefix"* ]]; then
      printf '%s\n' "${line:${#prefix}}"
      return 0
    fi
  done <"$output"
  return 1
}

# OUTPUT holds the row of LABEL against PEER with both medians and a ratio of two decimals.
expect_ratio_row() {
  local rest ours peer ratio
  rest=$(row_rest "$@") || { failure "$1: no row '$2' against '$3'"; return; }
  read -r ours peer ratio _ <<<"$rest"
  if ! [[ $ours =~ ^[0-9]+\.[0-9]{3}$ && $peer =~ ^[0-9]+\.[0-9]{3}$ && $ratio =~ ^[0-9]+\.[0-9]{2}$ ]]; then
    failure "$1: the row '$2' against '$3' has no times and ratio: $rest"
  fi
}

# The directory PARENT, which a script was given with --dir, is empty again.
expect_empty() {
  [ -z "$(ls -A "$1")" ] || failure "$2 left files in $1: $(ls -A "$1")"
}

# No image, volume or task secret file of a benchmark is left.
expect_no_docker_leftovers() {
  local images volumes secrets
  images=$("$docker" images -q --filter 'reference=korvane-bench-*')
  volumes=$("$docker" volume ls -q --filter label=korvane.bench)
  secrets=$(find "$tasks_dir" -maxdepth 1 -name 'task_secret_korvane-bench-*' 2>/dev/null)
  [ -z "$images" ] || failure "$1 left the images $images"
  [ -z "$volumes" ] || failure "$1 left the volumes $volumes"
  [ -z "$secrets" ] || failure "$1 left the task secret files $secrets"
}

run_script() {
  local name=$1 output=$2 status=0
  shift 2
  "$source_dir/scripts/$name" "$@" >"$output" 2>&1 || status=$?
  cat "$output"
  [ "$status" = 0 ] || failure "$name ended with status $status"
}

check_krfd_benchmark() {
  local parent=$scratch/krfd output=$scratch/krfd.out config
  mkdir -p "$parent"
  run_script bench_krfd.sh "$output" --rows mixed --size-mb 2 --runs 1 --memory-sizes 1,2 --dir "$parent"
  expect_ratio_row "$output" "pack -z None -p 1" "tar -cf + fsync"
  expect_ratio_row "$output" "pack -z fast -p 1" "tar | zstd -1 -T1"
  expect_ratio_row "$output" "pack -z optimal -p 1" "tar | zstd -3 -T1"
  expect_ratio_row "$output" "pack -z fast -p 8" "tar | zstd -1 -T0"
  expect_ratio_row "$output" "pack -z optimal -p 8" "tar | zstd -3 -T0"
  expect_ratio_row "$output" "restore -z fast" "zstd -d | tar -x + sync"
  expect_ratio_row "$output" "restore -z None" "tar -x + sync"
  expect_ratio_row "$output" "pack -z fast -C aes256" "krfd -z fast"
  for config in "None -p 1" "None -p 8" "fast -p 1" "fast -p 8" "optimal -p 1" "optimal -p 8" "best -p 8"; do
    grep -Eq -- "^-z $config +[0-9]+ \([0-9.]+\) +[0-9]+ \([0-9.]+\)$" "$output" ||
      failure "bench_krfd.sh printed no peak memory of -z $config at both sizes"
  done
  if grep -q '^small: ' "$output"; then failure "bench_krfd.sh --rows mixed printed rows of the trees"; fi
  expect_empty "$parent" bench_krfd.sh
}

# OUTPUT holds the rows of both trees against tar and their table: a ratio in each of its cells.
expect_tree_rows() {
  local output=$1 tree
  for tree in small deep; do
    expect_ratio_row "$output" "$tree: pack -z fast -p 1" "tar | zstd -1 -T1 + fsync"
    expect_ratio_row "$output" "$tree: restore into a new -d" "zstd -d | tar -xp + sync"
    expect_ratio_row "$output" "$tree: restore over the tree" "zstd -d | tar -xp + sync"
  done
  grep -Eq '^200 files of 20-300 bytes in 2 directories +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2}$' "$output" ||
    failure "bench_krfd.sh printed no table cells of the tree of small files"
  grep -Eq '^60 files, 60 in each directory of a chain 1 deep +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2}$' "$output" ||
    failure "bench_krfd.sh printed no table cells of the deep tree"
}

# --rows trees: the tree rows and their table alone, without mixed data or the memory table.
check_krfd_tree_benchmark() {
  local parent=$scratch/krfd-trees output=$scratch/krfd-trees.out
  mkdir -p "$parent"
  run_script bench_krfd.sh "$output" --rows trees --tree-scale 0.01 --runs 1 --dir "$parent"
  expect_tree_rows "$output"
  if row_rest "$output" "pack -z fast -p 1" "tar | zstd -1 -T1" >/dev/null || grep -q '^peak RSS' "$output"; then
    failure "bench_krfd.sh --rows trees printed rows of mixed data"
  fi
  expect_empty "$parent" "bench_krfd.sh --rows trees"
}

check_image_benchmark() {
  local parent=$scratch/image output=$scratch/image.out
  mkdir -p "$parent"
  run_script bench_image_backup.sh "$output" --size-mb 4 --volume-size-mb 4 --runs 1 --dir "$parent"
  expect_ratio_row "$output" "image backup" "docker save -o"
  expect_ratio_row "$output" "image backup" "docker save | zstd -1"
  expect_ratio_row "$output" "image restore" "docker load -i"
  expect_ratio_row "$output" "volume backup -z 2" "tar | zstd -1 -T1"
  expect_empty "$parent" bench_image_backup.sh
  expect_no_docker_leftovers bench_image_backup.sh
}

# A cipher row that cannot be measured, or whose archive is not encrypted, fails the benchmark:
# nothing stands in for the row. The krfd of each case is a stand-in (broken_cipher_krfd.sh).
check_krfd_benchmark_with_broken_cipher() {
  local kind parent output wrapper status
  for kind in refuses ignores; do
    parent=$scratch/broken-$kind output=$scratch/broken-$kind.out wrapper=$scratch/krfd-$kind status=0
    mkdir -p "$parent"
    printf '#!/bin/sh\nexec %q %q "$@"\n' "$source_dir/tests/bench/broken_cipher_krfd.sh" "$kind" >"$wrapper"
    chmod 755 "$wrapper"
    "$source_dir/scripts/bench_krfd.sh" --krfd "$wrapper" --rows mixed --size-mb 1 --runs 1 --memory-sizes none \
      --dir "$parent" >"$output" 2>&1 || status=$?
    if [ "$status" = 0 ]; then
      cat "$output"
      failure "bench_krfd.sh ended with status 0 with a krfd that $kind the cipher"
    fi
    if row_rest "$output" "pack -z fast -C aes256" "krfd -z fast" >/dev/null; then
      cat "$output"
      failure "bench_krfd.sh printed a cipher row with a krfd that $kind the cipher"
    fi
    expect_empty "$parent" "bench_krfd.sh with a krfd that $kind the cipher"
  done
}

# The backups are under way: the benchmark made its image and said so.
image_benchmark_busy() { grep -q '^image backup and save' "$1"; }

check_interrupted_image_benchmark() {
  local parent=$scratch/interrupted output=$scratch/interrupted.out pid status=0 polls=0
  mkdir -p "$parent"
  # Its own process group, as a command started from a terminal, so that it takes SIGINT.
  set -m
  "$source_dir/scripts/bench_image_backup.sh" --size-mb 4 --volume-size-mb 4 --runs 100000 --dir "$parent" \
    >"$output" 2>&1 &
  pid=$!
  set +m
  # Generous: on a loaded machine the engine may take long to make the image.
  until image_benchmark_busy "$output"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$polls" -ge 6000 ]; then
      cat "$output"
      failure "the image benchmark did not get to its backups"
      break
    fi
    sleep 0.1
    polls=$((polls + 1))
  done
  kill -INT -- "-$pid" 2>/dev/null
  wait "$pid" || status=$?
  cat "$output"
  [ "$status" != 0 ] || failure "the interrupted image benchmark ended with status 0"
  expect_empty "$parent" "the interrupted bench_image_backup.sh"
  expect_no_docker_leftovers "the interrupted bench_image_backup.sh"
}

check_krfd_benchmark
check_krfd_tree_benchmark
check_krfd_benchmark_with_broken_cipher
check_image_benchmark
check_interrupted_image_benchmark
end_of_checks
