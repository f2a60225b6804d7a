#!/usr/bin/env bash
# Installs the npm packages that the tests use (tests/mcp/package.json) into a folder of the
# build, by default build/npm. Nothing of it is committed. Does nothing when they are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
dest="${1:-build/npm}"
mkdir -p "$dest"
if cmp -s tests/mcp/package.json "$dest/package.json" && [ -f "$dest/.installed" ]; then
  exit 0
fi
cp tests/mcp/package.json "$dest/package.json"
rm -f "$dest/.installed"
(cd "$dest" && npm install --no-audit --no-fund --no-package-lock --loglevel=error >/dev/null)
touch "$dest/.installed"
