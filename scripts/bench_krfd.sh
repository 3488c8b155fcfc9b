#!/usr/bin/env bash
# Benchmark (not a test): packs 1 GiB of mixed data with our krfd and with "tar | zstd" at the same
# zstd level, and prints wall time, peak memory and archive size of each.
# Usage: scripts/bench_krfd.sh [--krfd PATH] [--level fast|optimal|best] [--dir DIR] [--keep]
# Needs /usr/bin/time (Debian package "time"), GNU tar and zstd.
set -euo pipefail

krfd=/opt/korvane/bin/krfd
level=optimal
work=
keep=no
while [ $# -gt 0 ]; do
  case $1 in
    --krfd) krfd=$2; shift 2 ;;
    --level) level=$2; shift 2 ;;
    --dir) work=$2; shift 2 ;;
    --keep) keep=yes; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

case $level in
  fast) zstd_level=1 ;;
  optimal) zstd_level=3 ;;
  best) zstd_level=19 ;;
  *) echo "level must be fast, optimal or best" >&2; exit 2 ;;
esac
for tool in /usr/bin/time tar zstd; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian packages: time, tar, zstd)" >&2; exit 2; }
done
[ -x "$krfd" ] || { echo "no krfd at $krfd (give --krfd PATH)" >&2; exit 2; }

if [ -z "$work" ]; then work=$(mktemp -d /tmp/krfd-bench-XXXXXX); fi
if [ $keep = no ]; then trap 'rm -rf "$work"' EXIT; fi
data=$work/data
mkdir -p "$data/small"

echo "generating 1 GiB of mixed data in $data ..."
set +o pipefail  # the generators end by SIGPIPE once head has enough
head -c 256M /dev/urandom > "$data/random.bin"                                   # incompressible
base64 -w 76 /dev/urandom | head -c 256M > "$data/text.b64"                      # partly compressible
yes 'INFO 2024-01-01 12:00:00 worker[42]: request handled in 3 ms, status 200' |
  head -c 256M > "$data/log.txt"                                                 # very compressible
for i in $(seq 1 2048); do                                                       # 2048 files of 128 KiB
  if [ $((i % 2)) = 0 ]; then head -c 128K /dev/urandom; else base64 /dev/urandom | head -c 128K; fi \
    > "$data/small/file$i"
done
set -o pipefail
sync

printf 'KRFD file list:\n' > "$work/krfd.list"
for name in random.bin text.b64 log.txt small; do printf '   %s : %s\n' "$data/$name" "$name" >> "$work/krfd.list"; done

# Runs a command under /usr/bin/time -v; prints wall time and peak resident memory. For a
# pipeline the peak is that of its largest single process.
measure() {
  local label=$1 output=$2
  shift 2
  /usr/bin/time -v "$@" 2> "$work/time.txt" >/dev/null
  local wall rss size
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  size=$(stat -c %s "$output")
  printf '%-22s wall %-10s peak RSS %8s KiB   archive %12s bytes\n' "$label" "$wall" "$rss" "$size"
}

echo "level $level (zstd -$zstd_level), single-threaded:"
measure "krfd -z $level" "$work/out.krfd" "$krfd" -c "$work/krfd.list" -z "$level" -n "$work/out.krfd"
measure "tar | zstd -$zstd_level" "$work/out.tar.zst" \
  sh -c 'tar -cf - -C "$1" . | zstd -q -T1 -'"$zstd_level"' -o "$2" -f' sh "$data" "$work/out.tar.zst"
