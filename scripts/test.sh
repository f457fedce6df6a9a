#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test: the native tests through ctest, then
# the browser tests (when e2e/ has any).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD_DIR="${HC_BUILD_DIR:-build}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
if [[ -x e2e/run.sh ]]; then
  e2e/run.sh
fi
