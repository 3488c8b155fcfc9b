#!/usr/bin/env bash
# tests/sandbox/sandbox.sh on a host without /opt/korvane: a private mount namespace of this test's
# own, with a scratch directory bound over /opt, stands for that host. The sandboxed command finds
# /opt/korvane and the host's entries of /opt (a directory, a file, a link, a hidden file); the
# host's /opt gets no korvane, keeps its mode, and a write into one of its directories is a write
# to that directory, as on a host that has /opt/korvane.
# Usage: sandbox_test.sh SOURCE_DIR
set -uo pipefail

source_dir=${1:?usage: sandbox_test.sh SOURCE_DIR}
. "$source_dir/tests/sandbox/script_test_kit.sh" sandbox

host_opt=$scratch/opt
mkdir -p "$host_opt/tool" "$scratch/build"
echo "the tool's" >"$host_opt/tool/file"
echo "hidden" >"$host_opt/.hidden"
echo "plain" >"$host_opt/plain"
ln -s tool "$host_opt/link"
chmod 0751 "$host_opt"

probe='test -d /opt/korvane/bin && echo korvane
cat /opt/tool/file /opt/.hidden /opt/plain
readlink /opt/link
echo written >/opt/tool/new'
unset KR_IN_SANDBOX
unshare --mount --propagation private -- bash -c '
  mount --bind "$1" /opt && exec bash "$2/tests/sandbox/sandbox.sh" "$3" sh -c "$4"' \
  sh "$host_opt" "$source_dir" "$scratch/build" "$probe" >"$scratch/out" 2>&1
status=$?

[ "$status" = 0 ] || failure "the sandboxed command ended with status $status"
expected=$'korvane\nthe tool\'s\nhidden\nplain\ntool'
[ "$(cat "$scratch/out")" = "$expected" ] || failure "the sandbox showed another /opt"
[ -e "$host_opt/korvane" ] && failure "the host's /opt got a korvane"
[ "$(stat -c %a "$host_opt")" = 751 ] || failure "the host's /opt changed its mode"
[ "$(cat "$host_opt/tool/new" 2>/dev/null)" = written ] || failure "a write into the host's /opt/tool went elsewhere"
[ "$failures" = 0 ] || cat "$scratch/out"

end_of_checks
