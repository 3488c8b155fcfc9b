# What the shell tests share; a test sources it with the name of its scratch directory:
#   . tests/sandbox/script_test_kit.sh NAME
# It gets $scratch (a fresh /tmp/kr-NAME-XXXXXX, removed when the test ends), failure MESSAGE
# (counts a failed check and says which) and end_of_checks (the test's last line: ends it with 1
# after any failed check).

# Ends the test at once unless DOCKER_HOST names an engine for it.
need_docker_host() {
  [ -n "${DOCKER_HOST:-}" ] && return 0
  echo "DOCKER_HOST is not set: this test needs a Docker engine; start one with" \
    "DOCKER_HOST=\$(tests/sandbox/docker_engine.sh start DIR) and export it (scripts/test.sh does)" >&2
  exit 1
}

scratch=$(mktemp -d "/tmp/kr-${1:?usage: . script_test_kit.sh NAME}-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
failure() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

end_of_checks() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures checks FAILED" >&2
    exit 1
  fi
  echo "all checks passed"
}
