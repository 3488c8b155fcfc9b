#!/usr/bin/env bash
# Runs the whole test suite (as root): every test program runs inside its own private mount
# namespace with a fresh /opt/korvane (tests/sandbox/sandbox.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --build build -j "$(nproc)" >/dev/null
ctest --test-dir build --output-on-failure -j "$(nproc)"
