#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything and runs every test: the unit
# tests and the end-to-end tests, which start the real shell under their own Xvfb and session bus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
# The end-to-end entries spend much of their time waiting on the shell (its start, a polling
# interval, a time limit), so twice as many entries as cores run at once; the heavy ones never
# run beside each other (RESOURCE_LOCK). ctest's own CTEST_PARALLEL_LEVEL, when set, says otherwise.
ctest --test-dir build --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$((2 * $(nproc)))}" --timeout 900
