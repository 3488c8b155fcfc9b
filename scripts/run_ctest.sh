#!/usr/bin/env bash
# Runs CTest in BUILD_DIR with the arguments given and shows what its summary hides: a run that
# finds no test fails, a GoogleTest program that ran no case fails, and every skipped GoogleTest
# case is printed with its program and reason (CTest counts a program with skipped cases as
# passed), or "0 cases skipped" when there is none. Ends with CTest's status when that is not 0.
# Usage: scripts/run_ctest.sh BUILD_DIR [CTEST-ARGUMENTS...]
set -uo pipefail

build=${1:?usage: run_ctest.sh BUILD_DIR [CTEST-ARGUMENTS...]}
shift
log=$build/Testing/Temporary/LastTest.log
rm -f "$log"

status=0
ctest --test-dir "$build" --no-tests=error "$@" || status=$?
if [ ! -f "$log" ]; then
  echo "ctest wrote no test log ($log): no test ran" >&2
  exit $((status != 0 ? status : 1))
fi

# LastTest.log holds the whole output of every test program, each after its "N/M Test: NAME" line.
report=$(awk '
  /^[0-9]+\/[0-9]+ Test: / { program = $3; collecting = 0; next }
  /^\[ RUN      \] / { reason = ""; collecting = 0; next }
  /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
    printf "SKIPPED: %s: %s%s\n", program, $4, (reason == "" ? "" : " (" reason ")")
    collecting = 0
    next
  }
  /:[0-9]+: Skipped$/ { collecting = 1; next }
  collecting { if ($0 != "") reason = reason (reason == "" ? "" : " ") $0; next }
  /^\[==========\] 0 tests from [0-9]+ test suites? ran\./ { printf "NO CASE RAN: %s\n", program }
' "$log")

skipped=$(grep -c '^SKIPPED: ' <<<"$report")
empty=$(grep -c '^NO CASE RAN: ' <<<"$report")
echo
if [ "$skipped" -gt 0 ]; then
  echo "$skipped GoogleTest cases were skipped:"
  grep '^SKIPPED: ' <<<"$report" | sed 's/^SKIPPED: /  /'
else
  echo "0 cases skipped"
fi
if [ "$empty" -gt 0 ]; then
  echo
  echo "$empty test programs ran no case (a failure):" >&2
  grep '^NO CASE RAN: ' <<<"$report" | sed 's/^NO CASE RAN: /  /' >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
