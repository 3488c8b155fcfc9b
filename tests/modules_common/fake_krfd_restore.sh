#!/bin/sh
# Stand-in for krfd in the restore tests. It records its arguments, NUL-terminated, so that a test
# can compare the exact argv, announces itself like krfd and exits with the status the test left
# in the status file (0 when there is none).
argv_file=/opt/korvane/var/fake_krfd_restore.argv
status_file=/opt/korvane/var/fake_krfd_restore.status

: > "$argv_file"
for word in "$@"; do
  printf '%s\0' "$word" >> "$argv_file"
done
echo "KRFD PID: $$"
echo "fake krfd output line"
echo "Unpacked: 3 files"
status=0
if [ -f "$status_file" ]; then
  status=$(cat "$status_file")
fi
exit "$status"
