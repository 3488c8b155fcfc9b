#!/usr/bin/env bash
# Runs the whole test suite (as root): every test program runs inside its own private mount
# namespace with a fresh /opt/korvane (tests/sandbox/sandbox.sh), against a private Docker engine
# that this script starts and stops (tests/sandbox/docker_engine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --build build -j "$(nproc)" >/dev/null

engine_state=$(mktemp -d /tmp/kr-docker-XXXXXX)
trap 'tests/sandbox/docker_engine.sh stop "$engine_state"' EXIT
DOCKER_HOST=$(tests/sandbox/docker_engine.sh start "$engine_state")
export DOCKER_HOST

# No test found, or a test program that ran no case, fails the run; skipped cases are listed.
bash scripts/run_ctest.sh build --output-on-failure -j "$(nproc)"
