#!/usr/bin/env bash
# Benchmark (not a test): krfd against tar and zstd on the same mixed data (a quarter each of random
# bytes, base64 text, repeated log lines and files of 128 KiB). Every row runs our command and its
# peer in turn (A B A B ...), RUNS times each, and prints the medians, their ratio (ours / peer),
# the goal of the row and the peak memory: RSS of krfd, and for a pipe that of its largest process.
#   pack, one compression thread:  -z None vs tar -cf + fsync, -z fast / optimal vs tar | zstd -1 / -3 -T1
#   pack, -p 8:                    -z fast / optimal vs tar | zstd -1 / -3 -T0
#   restore:                       -z fast vs zstd -d | tar -x + sync, -z None vs tar -x + sync (a fresh
#                                  directory each run; krfd flushes what it restored before it says so)
#   cipher cost:                   -z fast -C aes256 -k KEY vs -z fast
# then the peak memory of krfd at each level for inputs of several sizes (one run each).
# Before each command the page cache is written back (sync) so that no command pays for another.
# Usage: scripts/bench_krfd.sh [--krfd PATH] [--size-mb N] [--runs N] [--memory-sizes MB,MB,...|none]
#                              [--dir PARENT] [--key-file FILE]
# Needs /usr/bin/time (Debian package "time"), GNU tar, zstd and coreutils.
set -euo pipefail
# shellcheck source=scripts/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

krfd=/opt/korvane/bin/krfd
size_mb=1024
runs=5
memory_sizes=100,500,2048
parent=${TMPDIR:-/tmp}
key_file=

usage() {
  cat >&2 <<'EOF'
usage: bench_krfd.sh [--krfd PATH] [--size-mb N] [--runs N] [--memory-sizes MB,MB,...|none]
                     [--dir PARENT] [--key-file FILE]
  --krfd PATH          the krfd to measure (default /opt/korvane/bin/krfd)
  --size-mb N          size of the mixed input of the timed rows (default 1024)
  --runs N             runs of each command in the timed rows; medians are printed (default 5)
  --memory-sizes LIST  input sizes in MB of the peak-memory table (default 100,500,2048; none: no table)
  --dir PARENT         where the data and archives go (default $TMPDIR or /tmp)
  --key-file FILE      key file of the cipher row (default: 32 random bytes made here)
EOF
  exit 2
}


while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --krfd) krfd=$2 ;;
    --size-mb) size_mb=$2 ;;
    --runs) runs=$2 ;;
    --memory-sizes) memory_sizes=$2 ;;
    --dir) parent=$2 ;;
    --key-file) key_file=$2 ;;
    *) usage ;;
  esac
  shift 2
done
is_count "$size_mb" || { echo "--size-mb needs a positive number" >&2; exit 2; }
is_count "$runs" || { echo "--runs needs a positive number" >&2; exit 2; }
[ "$memory_sizes" = none ] || [[ $memory_sizes =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] ||
  { echo "--memory-sizes needs sizes in MB separated by commas, or none" >&2; exit 2; }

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


# krfd's list file naming the four top-level entries of a data directory.
write_list() {
  local dir=$1 list=$2 name
  printf 'KRFD file list:\n' >"$list"
  for name in random.bin text.b64 log.txt small; do printf '   %s : %s\n' "$dir/$name" "$name" >>"$list"; done
}

details=()

# Empties out/ (and makes out/tree for the restores) so that every run writes into a fresh place.
fresh_output() { rm -rf "$work/out" && mkdir -p "$work/out/tree"; }

# One row: runs the array `ours` and the array `peer` in turn, RUNS times each, and prints the medians.
# LABEL PEER_LABEL GOAL [CHECK]: CHECK, when given, is a function run once after the first run of
# each command (outside the timing) to see that it did its job.
compare_row() {
  local label=$1 peer_label=$2 goal=$3 check=${4:-} run
  local ours_times=() peer_times=() ours_rss=() peer_rss=()
  for run in $(seq 1 "$runs"); do
    fresh_output
    run_measured "${ours[@]}"
    ours_times+=("$last_seconds") ours_rss+=("$last_rss_kib")
    if [ "$run" = 1 ] && [ -n "$check" ]; then "$check" "$label"; fi
    fresh_output
    run_measured "${peer[@]}"
    peer_times+=("$last_seconds") peer_rss+=("$last_rss_kib")
    if [ "$run" = 1 ] && [ -n "$check" ]; then "$check" "$peer_label"; fi
  done
  fresh_output
  local ours_median peer_median r
  ours_median=$(median "${ours_times[@]}")
  peer_median=$(median "${peer_times[@]}")
  r=$(ratio "$ours_median" "$peer_median")
  printf "$row_format" "$label" "$peer_label" "$ours_median" "$peer_median" "$r" "$(shown_goal "$goal")" \
    "$(goal_met "$r" "$goal")" "$(mib "$(maximum "${ours_rss[@]}")")" "$(mib "$(maximum "${peer_rss[@]}")")"
  details+=("$label: ours ${ours_times[*]} | peer ${peer_times[*]}")
}

# The restored tree in out/tree must be the data, byte for byte.
check_restored() {
  diff -r -q "$data" "$work/out/tree" >/dev/null || { echo "$1 did not restore the data as it was" >&2; exit 1; }
}

data=$work/data
list=$work/data.list
echo "generating ${size_mb} MB of mixed data in $data ..."
make_mixed_data "$data" "$size_mb"
write_list "$data" "$list"
echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "$work on $(df --output=fstype "$work" | tail -n 1); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "krfd: $krfd; runs: $runs (A B A B ..., medians); input $(du -sb "$data" | cut -f1) bytes"
echo "goal: ours / peer at most this; MiB: peak RSS (krfd, or the largest process of a pipe)"
echo
print_header

archive=$work/out/archive.krfd
meta=$work/out/archive.meta
# Packs of krfd with the level and -p given.
krfd_pack() { ours=("$krfd" -c "$list" -z "$1" -p "$2" -n "$archive" -m "$meta"); }
# tar | zstd at a level with the threads given.
tar_zstd() { peer=(sh -c 'tar -cf - -C "$1" . | zstd -q "-$2" "-T$3" -f -o "$4"' sh "$data" "$1" "$2" "$work/out/data.tar.zst"); }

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

# Encryption cost: the same pack with and without a cipher. krfd has ciphers: a failing
# encrypted pack ends the benchmark like any other failing command, and the first encrypted
# archive must restore, with the key, to the data.
if [ -z "$key_file" ]; then
  key_file=$work/cipher.key
  (umask 077 && head -c 32 /dev/urandom >"$key_file")
fi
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
krfd_pack fast 1
peer=("${ours[@]}")
ours=("$krfd" -c "$list" -z fast -p 1 -C aes256 -k "$key_file" -n "$archive" -m "$meta")
compare_row "$cipher_label" "krfd -z fast" - check_encrypted_archive

echo
echo "load average after the timed rows: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "all runs (seconds):"
printf '  %s\n' "${details[@]}"

# Peak memory of krfd by level and input size: one pack each.
memory_configs=("None 1" "None 8" "fast 1" "fast 8" "optimal 1" "optimal 8" "best 8")
if [ "$memory_sizes" != none ]; then
  rm -rf "$data"
  IFS=, read -r -a sizes <<<"$memory_sizes"
  declare -A peak seconds
  for size in "${sizes[@]}"; do
    echo
    echo "generating ${size} MB of mixed data for the memory table ..."
    make_mixed_data "$data" "$size"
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
fi
