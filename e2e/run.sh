#!/usr/bin/env bash
# Browser tests of the page: each test starts the test build, build/halvorn-corvada-test
# --serve --test-hooks, with a temporary HOME and fake outside services on 127.0.0.1, and
# drives Debian's Chromium with playwright-core.
#
# Test files run side by side, the longest first (run.mjs; each file in its own node process,
# a long file cut into shares of its tests by name, every test with its own program, HOME,
# browser context and ports, the tests of a job in one Chromium, all chosen by the system): as many jobs at a time as the cores
# carry, 2 at least, at most 6 (a test's program and Chromium take more than one core while a
# clip is analysed). HC_E2E_JOBS sets the number; 1 runs them one after the other. Nothing here shares a display: Chromium runs headless (the window's
# tests under Xvfb are native ones, in ctest). `e2e/run.sh tests/<file>.test.mjs` runs one file.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
fi
export HC_BUILD_DIR="${HC_BUILD_DIR:-build}"
jobs="${HC_E2E_JOBS:-}"
if [[ -z "$jobs" ]]; then
  jobs=$(( $(nproc) * 3 / 4 ))
  if (( jobs < 2 )); then jobs=2; fi
  if (( jobs > 6 )); then jobs=6; fi
fi
mkdir -p artifacts
if (($#)); then
  # Chosen files (or node's own options): node's runner as it is.
  exec node --test --test-concurrency="$jobs" "$@"
fi
E2E_JOBS="$jobs" exec node run.mjs
