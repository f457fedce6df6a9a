#!/usr/bin/env bash
# Browser tests of the page: each test starts the test build, build/halvorn-corvada-test
# --serve --test-hooks, with a temporary HOME and fake outside services on 127.0.0.1, and
# drives Debian's Chromium with playwright-core.
#
# Test files run side by side (each in its own node process; every test has its own program,
# HOME, Chromium profile and ports, all chosen by the system): as many at a time as the cores
# carry, 2 at least, at most 6 (a file's program and Chromium take more than one core while a
# clip is analysed). HC_E2E_JOBS sets the number; 1 runs them one after the other. Nothing here
# uses a display: Chromium runs headless, the window's tests under Xvfb are native (ctest).
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
fi
export HC_BUILD_DIR="${HC_BUILD_DIR:-build}"
cores=$(nproc)
jobs="${HC_E2E_JOBS:-$(( cores * 3 / 4 ))}"
(( jobs < 2 )) && jobs=2
(( jobs > 6 )) && [[ -z "${HC_E2E_JOBS:-}" ]] && jobs=6
mkdir -p artifacts
exec node --test --test-concurrency="$jobs" "$@" tests/
