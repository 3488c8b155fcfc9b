#!/usr/bin/env bash
# scripts/run_ctest.sh over a project of real GoogleTest programs, one CTest selection per case:
# a skipped case is printed with its program and reason while the run still passes, and a run
# without one says so; a run that finds no test, a program that runs no case and a failing case
# fail it.
# Usage: run_ctest_test.sh SOURCE_DIR
set -uo pipefail

source_dir=${1:?usage: run_ctest_test.sh SOURCE_DIR}
. "$source_dir/tests/sandbox/script_test_kit.sh" run-ctest

project=$scratch/project
mkdir -p "$project"
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(run_ctest_probe CXX)
find_package(GTest REQUIRED)
enable_testing()
foreach(name mixed passing empty failing)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} GTest::gtest GTest::gtest_main)
  add_test(NAME program_${name} COMMAND ${name})
endforeach()
EOF
cat >"$project/mixed.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Mixed, Passes) { EXPECT_EQ(2 + 2, 4); }
TEST(Mixed, SkipsWithAReason) { GTEST_SKIP() << "needs a tape drive"; }
EOF
cat >"$project/passing.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Passing, Passes) { EXPECT_EQ(2 + 2, 4); }
EOF
printf '#include <gtest/gtest.h>\n' >"$project/empty.cpp"
cat >"$project/failing.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Failing, Fails) { EXPECT_EQ(2 + 2, 5); }
EOF
if ! cmake -S "$project" -B "$project/build" >"$scratch/build.log" 2>&1 ||
  ! cmake --build "$project/build" -j 2 >>"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log"
  echo "FAILED: the probe project did not build" >&2
  exit 1
fi

# label | CTest selection | expected status (0 or "fail") | whole lines the output must hold (";"
# between): run_ctest.sh's own report, never a line of CTest's
cases=(
  "skip_is_printed|^program_mixed\$|0|1 GoogleTest cases were skipped:;  program_mixed: Mixed.SkipsWithAReason (needs a tape drive)"
  "nothing_skipped|^program_passing\$|0|0 cases skipped"
  "no_test_found|^no_such_program\$|fail|"
  "program_without_cases|^program_empty\$|fail|1 test programs ran no case (a failure):;  program_empty"
  "failing_case|^program_failing\$|fail|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r label selection expected wanted <<<"$entry"
  failures_before=$failures
  status=0
  bash "$source_dir/scripts/run_ctest.sh" "$project/build" -R "$selection" >"$scratch/$label.out" 2>&1 || status=$?
  if [ "$expected" = 0 ] && [ "$status" != 0 ]; then
    failure "$label: ended with status $status"
  elif [ "$expected" = fail ] && [ "$status" = 0 ]; then
    failure "$label: ended with status 0"
  fi
  IFS=';' read -r -a lines <<<"$wanted"
  for line in "${lines[@]}"; do
    grep -qxF -- "$line" "$scratch/$label.out" || failure "$label: no line '$line'"
  done
  if [ "$failures" -gt "$failures_before" ]; then cat "$scratch/$label.out"; fi
done

end_of_checks
