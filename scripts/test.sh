#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything and runs every test: the unit
# tests and the end-to-end tests, which start the real shell under their own Xvfb and session bus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
# ctest's own CTEST_PARALLEL_LEVEL, when set, says how many entries run at once.
ctest --test-dir build --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 900
