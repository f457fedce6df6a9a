#!/usr/bin/env bash
# Browser tests of the page: each test starts the test build, build/halvorn-corvada-test
# --serve --test-hooks, with a temporary HOME and fake outside services on 127.0.0.1, and
# drives Debian's Chromium with playwright-core.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
fi
export HC_BUILD_DIR="${HC_BUILD_DIR:-build}"
mkdir -p artifacts
exec node --test --test-concurrency=1 "$@" tests/
