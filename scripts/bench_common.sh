# shellcheck shell=bash disable=SC2034,SC2154  # sets results for, and reads $work of, the sourcing script
# Shared by the benchmark scripts (sourced, not run): input data, timing, medians and the result rows.
# run_measured writes into $work, which the sourcing script sets.

is_count() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }

# Mixed data of about SIZE MB in DIR: a quarter each of random bytes, base64 text (partly
# compressible), repeated log lines (very compressible) and files of 128 KiB (half random, half text).
make_mixed_data() {
  local dir=$1 size=$2 quarter_kib small_files i
  quarter_kib=$((size * 1024 / 4))
  [ "$quarter_kib" -gt 0 ] || quarter_kib=1
  small_files=$((quarter_kib / 128))
  [ "$small_files" -gt 0 ] || small_files=1
  mkdir -p "$dir/small"
  set +o pipefail  # the generators end by SIGPIPE once head has enough
  head -c "${quarter_kib}K" /dev/urandom >"$dir/random.bin"
  base64 -w 76 /dev/urandom | head -c "${quarter_kib}K" >"$dir/text.b64"
  yes 'INFO 2024-01-01 12:00:00 worker[42]: request handled in 3 ms, status 200' |
    head -c "${quarter_kib}K" >"$dir/log.txt"
  for i in $(seq 1 "$small_files"); do
    if [ $((i % 2)) = 0 ]; then head -c 128K /dev/urandom; else base64 /dev/urandom | head -c 128K; fi \
      >"$dir/small/file$i"
  done
  set -o pipefail
}

# Runs a command after writing back the page cache; sets last_seconds (wall, 3 decimals) and
# last_rss_kib (peak RSS of the largest process the command waited for). A failure ends the script.
run_measured() {
  local start end
  sync
  start=$(date +%s%N)
  if ! /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/cmd.out" 2>"$work/cmd.err"; then
    echo "failed: $*" >&2
    cat "$work/cmd.out" "$work/cmd.err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  last_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  last_rss_kib=$(tail -n 1 "$work/rss")
}

# The middle value; of an even count, the mean of the two middle values.
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
maximum() { printf '%s\n' "$@" | sort -g | tail -n 1; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# "yes" when RATIO <= GOAL, "no" otherwise, "-" without a goal.
goal_met() { [ "$2" = - ] && { echo -; return; }; awk -v r="$1" -v g="$2" 'BEGIN { print (r != "n/a" && r <= g) ? "yes" : "no" }'; }

shown_goal() { if [ "$1" = - ]; then echo -; else echo "<=$1"; fi; }
row_format='%-32s %-26s %8s %8s %6s %7s %4s %9s %9s\n'
print_header() {
  printf "$row_format" "what" "peer" "ours s" "peer s" "ratio" "goal" "met" "ours MiB" "peer MiB"
}
