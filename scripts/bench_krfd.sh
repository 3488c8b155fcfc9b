#!/usr/bin/env bash
# Benchmark (not a test): krfd against tar and zstd. Every row runs our command and its peer in turn
# (A B A B ...), RUNS times each, and prints the medians, their ratio (ours / peer), the goal of the
# row and the peak memory: RSS of krfd, and for a pipe that of its largest process.
# Mixed data (a quarter each of random bytes, base64 text, repeated log lines and files of 128 KiB):
#   pack, one compression thread:  -z None vs tar -cf + fsync, -z fast / optimal vs tar | zstd -1 / -3 -T1
#   pack, -p 8:                    -z fast / optimal vs tar | zstd -1 / -3 -T0
#   restore:                       -z fast vs zstd -d | tar -x + sync, -z None vs tar -x + sync (a fresh
#                                  directory each run; krfd flushes what it restored before it says so)
#   cipher cost:                   -z fast -C aes256 -k KEY vs -z fast
# then the peak memory of krfd at each level for inputs of several sizes (one run each).
# Trees of many members, where the cost of each member counts (goal 1.0 each):
#   20,000 files of 20-300 bytes in 200 directories; 6,000 files, 60 in each directory of a chain
#   100 deep (--tree-scale scales the number of files and directories, and the depth)
#   pack -z fast -p 1 vs tar --xattrs --acls --sparse -c | zstd -1 -T1, the archive then fsynced;
#   restore into a new -d vs zstd -d | tar --xattrs --acls -xp, the tree then synced (sync -f);
#   restore over the tree it restored before vs the same tar command over its own output
# and a table of their ratios by tree.
# Before each command the page cache is written back (sync) so that no command pays for another.
# Usage: scripts/bench_krfd.sh [--krfd PATH] [--rows all|mixed|trees] [--size-mb N] [--runs N]
#                              [--memory-sizes MB,MB,...|none] [--tree-scale F] [--dir PARENT]
#                              [--key-file FILE]
# Needs /usr/bin/time (Debian package "time"), GNU tar, zstd and coreutils.
set -euo pipefail
# shellcheck source=scripts/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

krfd=/opt/korvane/bin/krfd
rows=all
size_mb=1024
runs=5
memory_sizes=100,500,2048
tree_scale=1
parent=${TMPDIR:-/tmp}
key_file=

usage() {
  cat >&2 <<'USAGE'
usage: bench_krfd.sh [--krfd PATH] [--rows all|mixed|trees] [--size-mb N] [--runs N]
                     [--memory-sizes MB,MB,...|none] [--tree-scale F] [--dir PARENT] [--key-file FILE]
  --krfd PATH          the krfd to measure (default /opt/korvane/bin/krfd)
  --rows WHICH         mixed: the rows of mixed data and the memory table; trees: the rows and table
                       of the trees of many members; all: both (default)
  --size-mb N          size of the mixed input of the timed rows (default 1024)
  --runs N             runs of each command in the timed rows; medians are printed (default 5)
  --memory-sizes LIST  input sizes in MB of the peak-memory table (default 100,500,2048; none: no table)
  --tree-scale F       scales the trees' files, directories and depth, e.g. 0.01 for a quick look
                       (default 1: 20,000 files in 200 directories, and a chain 100 deep)
  --dir PARENT         where the data and archives go (default $TMPDIR or /tmp)
  --key-file FILE      key file of the cipher row (default: 32 random bytes made here)
USAGE
  exit 2
}


while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --krfd) krfd=$2 ;;
    --rows) rows=$2 ;;
    --size-mb) size_mb=$2 ;;
    --runs) runs=$2 ;;
    --memory-sizes) memory_sizes=$2 ;;
    --tree-scale) tree_scale=$2 ;;
    --dir) parent=$2 ;;
    --key-file) key_file=$2 ;;
    *) usage ;;
  esac
  shift 2
done
case $rows in all | mixed | trees) ;; *) echo "--rows needs all, mixed or trees" >&2; exit 2 ;; esac
is_count "$size_mb" || { echo "--size-mb needs a positive number" >&2; exit 2; }
is_count "$runs" || { echo "--runs needs a positive number" >&2; exit 2; }
[ "$memory_sizes" = none ] || [[ $memory_sizes =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] ||
  { echo "--memory-sizes needs sizes in MB separated by commas, or none" >&2; exit 2; }
if ! [[ $tree_scale =~ ^[0-9]*\.?[0-9]+$ ]] || ! awk -v f="$tree_scale" 'BEGIN { exit !(f > 0) }'; then
  echo "--tree-scale needs a number above 0" >&2
  exit 2
fi

missing=()
for tool in /usr/bin/time tar zstd sync base64 awk diff; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing tools: ${missing[*]} (Debian packages: time, tar, zstd, coreutils, gawk or mawk, diffutils)" >&2
  exit 2
fi
[ -x "$krfd" ] || { echo "no krfd at $krfd (build it and give --krfd PATH)" >&2; exit 2; }
[ -z "$key_file" ] || [ -r "$key_file" ] || { echo "cannot read the key file $key_file" >&2; exit 2; }
[ -d "$parent" ] || { echo "no directory $parent" >&2; exit 2; }

work=$(mktemp -d "$parent/krfd-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
# in/: the archives the restore rows read; out/: what one measured command writes, emptied before each.
mkdir -p "$work/in" "$work/out"


# krfd's list file naming every top-level entry of a data directory under its own name.
write_list() {
  local dir=$1 list=$2 name
  printf 'KRFD file list:\n' >"$list"
  while IFS= read -r name; do printf '   %s : %s\n' "$dir/$name" "$name" >>"$list"; done \
    < <(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort)
}

details=()

# Empties out/ (and makes out/tree for the restores) so that every run writes into a fresh place.
fresh_output() { rm -rf "$work/out" && mkdir -p "$work/out/tree"; }

# One row: runs the array `ours` and the array `peer` in turn, RUNS times each, and prints the medians;
# sets last_ratio. LABEL PEER_LABEL GOAL [CHECK [PREPARE]]: CHECK, when not empty, is a function run
# once after the first run of each command (outside the timing) to see that it did its job; PREPARE,
# when given, is a function run with the command before each of its runs (outside the timing).
compare_row() {
  local label=$1 peer_label=$2 goal=$3 check=${4:-} prepare=${5:-} run
  local ours_times=() peer_times=() ours_rss=() peer_rss=()
  for run in $(seq 1 "$runs"); do
    fresh_output
    [ -z "$prepare" ] || "$prepare" "${ours[@]}"
    run_measured "${ours[@]}"
    ours_times+=("$last_seconds") ours_rss+=("$last_rss_kib")
    if [ "$run" = 1 ] && [ -n "$check" ]; then "$check" "$label"; fi
    fresh_output
    [ -z "$prepare" ] || "$prepare" "${peer[@]}"
    run_measured "${peer[@]}"
    peer_times+=("$last_seconds") peer_rss+=("$last_rss_kib")
    if [ "$run" = 1 ] && [ -n "$check" ]; then "$check" "$peer_label"; fi
  done
  fresh_output
  local ours_median peer_median
  ours_median=$(median "${ours_times[@]}")
  peer_median=$(median "${peer_times[@]}")
  last_ratio=$(ratio "$ours_median" "$peer_median")
  printf "$row_format" "$label" "$peer_label" "$ours_median" "$peer_median" "$last_ratio" "$(shown_goal "$goal")" \
    "$(goal_met "$last_ratio" "$goal")" "$(mib "$(maximum "${ours_rss[@]}")")" "$(mib "$(maximum "${peer_rss[@]}")")"
  details+=("$label: ours ${ours_times[*]} | peer ${peer_times[*]}")
}

# The restored tree in out/tree must be the input ($data), byte for byte.
check_restored() {
  diff -r -q "$data" "$work/out/tree" >/dev/null || { echo "$1 did not restore the data as it was" >&2; exit 1; }
}

# Runs a command once, outside the timing (what a row's command then runs over); a failure ends the script.
run_untimed() {
  if ! "$@" >"$work/cmd.out" 2>&1; then
    echo "failed: $*" >&2
    cat "$work/cmd.out" >&2
    exit 1
  fi
}

print_machine() {
  echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
    "$work on $(df --output=fstype "$work" | tail -n 1); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "krfd: $krfd; runs: $runs (A B A B ..., medians)"
  echo "goal: ours / peer at most this; MiB: peak RSS (krfd, or the largest process of a pipe)"
}

archive=$work/out/archive.krfd
meta=$work/out/archive.meta
# Packs of krfd with the level and -p given.
krfd_pack() { ours=("$krfd" -c "$list" -z "$1" -p "$2" -n "$archive" -m "$meta"); }
# tar | zstd at a level with the threads given.
tar_zstd() { peer=(sh -c 'tar -cf - -C "$1" . | zstd -q "-$2" "-T$3" -f -o "$4"' sh "$data" "$1" "$2" "$work/out/data.tar.zst"); }

data=$work/data
list=$work/data.list

mixed_rows() {
  echo "generating ${size_mb} MB of mixed data in $data ..."
  make_mixed_data "$data" "$size_mb"
  write_list "$data" "$list"
  echo "mixed data: input $(du -sb "$data" | cut -f1) bytes"
  echo
  print_header

  krfd_pack None 1
  peer=(sh -c 'tar -cf "$2" -C "$1" . && sync "$2"' sh "$data" "$work/out/data.tar")
  compare_row "pack -z None -p 1" "tar -cf + fsync" 0.80
  krfd_pack fast 1; tar_zstd 1 1
  compare_row "pack -z fast -p 1" "tar | zstd -1 -T1" 0.80
  krfd_pack optimal 1; tar_zstd 3 1
  compare_row "pack -z optimal -p 1" "tar | zstd -3 -T1" 0.80
  krfd_pack fast 8; tar_zstd 1 0
  compare_row "pack -z fast -p 8" "tar | zstd -1 -T0" 0.90
  krfd_pack optimal 8; tar_zstd 3 0
  compare_row "pack -z optimal -p 8" "tar | zstd -3 -T0" 0.90

  # The inputs of the restore rows, made once.
  "$krfd" -c "$list" -z fast -n "$work/in/fast.krfd" >/dev/null
  "$krfd" -c "$list" -z None -n "$work/in/none.krfd" >/dev/null
  tar -cf - -C "$data" . | zstd -q -1 -T1 -f -o "$work/in/data.tar.zst"
  tar -cf "$work/in/data.tar" -C "$data" .

  ours=("$krfd" -r "$work/in/fast.krfd" -d "$work/out/tree")
  peer=(sh -c 'zstd -q -d -c "$1" | tar -xf - -C "$2" && sync -f "$2"' sh "$work/in/data.tar.zst" "$work/out/tree")
  compare_row "restore -z fast" "zstd -d | tar -x + sync" 1.05 check_restored
  ours=("$krfd" -r "$work/in/none.krfd" -d "$work/out/tree")
  peer=(sh -c 'tar -xf "$1" -C "$2" && sync -f "$2"' sh "$work/in/data.tar" "$work/out/tree")
  compare_row "restore -z None" "tar -x + sync" 1.30 check_restored
  rm -f "$work/in/"*

  cipher_row
}

# Encryption cost: the same pack with and without a cipher. krfd has ciphers: a failing
# encrypted pack ends the benchmark like any other failing command, and the first encrypted
# archive must restore, with the key, to the data.
readonly cipher_label="pack -z fast -C aes256"
# The encrypted archive in out/ restores with the key to the data (the plain peer is not checked).
check_encrypted_archive() {
  [ "$1" = "$cipher_label" ] || return 0
  if ! "$krfd" -r "$archive" -d "$work/out/tree" -C aes256 -k "$key_file" >"$work/cmd.out" 2>&1; then
    echo "$1: the encrypted archive did not restore:" >&2
    cat "$work/cmd.out" >&2
    exit 1
  fi
  check_restored "$1"
}
cipher_row() {
  if [ -z "$key_file" ]; then
    key_file=$work/cipher.key
    (umask 077 && head -c 32 /dev/urandom >"$key_file")
  fi
  krfd_pack fast 1
  peer=("${ours[@]}")
  ours=("$krfd" -c "$list" -z fast -p 1 -C aes256 -k "$key_file" -n "$archive" -m "$meta")
  compare_row "$cipher_label" "krfd -z fast" - check_encrypted_archive
}

# Peak memory of krfd by level and input size: one pack each.
memory_table() {
  local memory_configs=("None 1" "None 8" "fast 1" "fast 8" "optimal 1" "optimal 8" "best 8") size config level threads
  rm -rf "$data"
  IFS=, read -r -a sizes <<<"$memory_sizes"
  declare -A peak seconds
  for size in "${sizes[@]}"; do
    echo
    echo "generating ${size} MB of mixed data for the memory table ..."
    make_mixed_data "$data" "$size"
    write_list "$data" "$list"
    for config in "${memory_configs[@]}"; do
      read -r level threads <<<"$config"
      fresh_output
      run_measured "$krfd" -c "$list" -z "$level" -p "$threads" -n "$archive" -m "$meta"
      peak[$config,$size]=$(mib "$last_rss_kib")
      seconds[$config,$size]=$last_seconds
    done
    rm -rf "$data"
  done
  fresh_output
  echo
  echo "peak RSS of krfd in MiB (wall seconds) by input size; goal: <= 64 MiB, at best <= 512 MiB"
  printf '%-22s' "level"
  for size in "${sizes[@]}"; do printf ' %16s' "${size} MB"; done
  printf '\n'
  for config in "${memory_configs[@]}"; do
    read -r level threads <<<"$config"
    printf '%-22s' "-z $level -p $threads"
    for size in "${sizes[@]}"; do printf ' %16s' "${peak[$config,$size]} (${seconds[$config,$size]})"; done
    printf '\n'
  done
}

# COUNT scaled by --tree-scale, at least 1.
scaled() { awk -v n="$1" -v f="$tree_scale" 'BEGIN { s = int(n * f + 0.5); print (s > 0 ? s : 1) }'; }

# FILES files of 20-300 bytes (text, partly compressible) spread over DIRS directories in DIR.
make_flat_tree() {
  local dir=$1 files=$2 dirs=$3
  mkdir -p "$dir"
  (cd "$dir" && seq -f 'd%03g' 1 "$dirs" | xargs mkdir -p)
  awk -v root="$dir" -v files="$files" -v dirs="$dirs" -f - <<'AWK'
BEGIN { srand(36); for (i = 0; i < 4096; i++) pool = pool substr("abcdefghijklmnopqrstuvwxyz0123456789 \n", 1 + int(rand() * 38), 1) }
BEGIN {
  for (i = 1; i <= files; i++) {
    path = sprintf("%s/d%03d/f%05d.txt", root, 1 + i % dirs, i)
    printf "%s", substr(pool, 1 + int(rand() * 3700), 20 + int(rand() * 281)) > path
    close(path)
  }
}
AWK
}

# A chain of directories DEPTH deep in DIR, each holding PER files of 20-300 bytes.
make_deep_tree() {
  local dir=$1 depth=$2 per=$3 deepest level
  deepest=$dir
  for level in $(seq 1 "$depth"); do deepest+=$(printf '/d%03d' "$level"); done
  mkdir -p "$deepest"
  awk -v root="$dir" -v depth="$depth" -v per="$per" -f - <<'AWK'
BEGIN { srand(37); for (i = 0; i < 4096; i++) pool = pool substr("abcdefghijklmnopqrstuvwxyz0123456789 \n", 1 + int(rand() * 38), 1) }
BEGIN {
  path = root
  for (level = 1; level <= depth; level++) {
    path = path sprintf("/d%03d", level)
    for (i = 1; i <= per; i++) {
      file = sprintf("%s/f%02d.txt", path, i)
      printf "%s", substr(pool, 1 + int(rand() * 3700), 20 + int(rand() * 281)) > file
      close(file)
    }
  }
}
AWK
}

# Restores over the tree that the same command restored just before (outside the timing).
restore_once() { run_untimed "$@"; }

# The rows of one tree in $data (SHORT names it in the labels) and its cells of the tree table.
tree_rows() {
  local short=$1 description=$2
  write_list "$data" "$list"
  krfd_pack fast 1
  peer=(sh -c 'tar --xattrs --acls --sparse -cf - -C "$1" . | zstd -q -1 -T1 -f -o "$2" && sync "$2"' \
    sh "$data" "$work/out/data.tar.zst")
  compare_row "$short: pack -z fast -p 1" "tar | zstd -1 -T1 + fsync" 1.0
  local pack_ratio=$last_ratio

  "$krfd" -c "$list" -z fast -p 1 -n "$work/in/tree.krfd" >/dev/null
  tar --xattrs --acls --sparse -cf - -C "$data" . | zstd -q -1 -T1 -f -o "$work/in/tree.tar.zst"
  ours=("$krfd" -r "$work/in/tree.krfd" -d "$work/out/tree")
  peer=(sh -c 'zstd -q -d -c "$1" | tar --xattrs --acls -xpf - -C "$2" && sync -f "$2"' \
    sh "$work/in/tree.tar.zst" "$work/out/tree")
  compare_row "$short: restore into a new -d" "zstd -d | tar -xp + sync" 1.0 check_restored
  local new_ratio=$last_ratio
  compare_row "$short: restore over the tree" "zstd -d | tar -xp + sync" 1.0 check_restored restore_once
  rm -f "$work/in/"*
  tree_table+=("$(printf '%-50s %18s %22s %22s' "$description" "$pack_ratio" "$new_ratio" "$last_ratio")")
}

tree_table=()
all_tree_rows() {
  local files dirs depth
  files=$(scaled 20000) dirs=$(scaled 200) depth=$(scaled 100)
  echo "tar: --xattrs --acls --sparse to pack, --xattrs --acls -p to restore"
  print_header
  rm -rf "$data"
  make_flat_tree "$data" "$files" "$dirs"
  tree_rows small "$files files of 20-300 bytes in $dirs directories"
  rm -rf "$data"
  make_deep_tree "$data" "$depth" 60
  tree_rows deep "$((depth * 60)) files, 60 in each directory of a chain $depth deep"
  rm -rf "$data"
  echo
  echo "ours / peer by tree; goal: <= 1.0 in every cell"
  printf '%-50s %18s %22s %22s\n' "tree" "pack -z fast -p 1" "restore into new -d" "restore over the tree"
  printf '%s\n' "${tree_table[@]}"
}

print_machine
if [ "$rows" != trees ]; then
  echo
  mixed_rows
fi
if [ "$rows" != mixed ]; then
  echo
  all_tree_rows
fi

echo
echo "load average after the timed rows: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "all runs (seconds):"
printf '  %s\n' "${details[@]}"

if [ "$rows" != trees ] && [ "$memory_sizes" != none ]; then memory_table; fi
