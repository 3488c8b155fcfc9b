#!/bin/sh
# Stand-in for krfd in the backup command tests. It records its arguments NUL-terminated (so
# that a test can compare the exact argv, whatever the words hold) and its file-creation mask,
# announces itself like krfd, prints the lines of the output file the test prepared and exits
# with the status the test left in the status file (0 when there is none).
dir=/opt/korvane/var/fake_krfd

: > "$dir/argv"
for word in "$@"; do
  printf '%s\0' "$word" >> "$dir/argv"
done
umask > "$dir/umask"
echo "KRFD PID: $$"
if [ -f "$dir/output" ]; then
  cat "$dir/output"
fi
status=0
if [ -f "$dir/status" ]; then
  status=$(cat "$dir/status")
fi
exit "$status"
