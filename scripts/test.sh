#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test: the native tests through ctest, then
# the browser tests (when e2e/ has any), their files side by side (e2e/run.sh). The two do not
# overlap: several native tests hold a bridge or a window to latency bounds, and a machine
# running six browsers and their programs beside them is not the machine those bounds are for.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The browser tests' packages install while the build runs (e2e/run.sh installs them itself
# when they are still missing).
npm_pid=""
npm_log="$(mktemp)"
trap 'if [[ -n "$npm_pid" ]]; then wait "$npm_pid" || true; fi; rm -f "$npm_log"' EXIT
if [[ -x e2e/run.sh && ! -d e2e/node_modules/playwright-core ]]; then
  (cd e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent) >"$npm_log" 2>&1 &
  npm_pid=$!
fi
scripts/build.sh
if [[ -n "$npm_pid" ]]; then
  if ! wait "$npm_pid"; then
    cat "$npm_log" >&2
    echo "test: installing the browser tests' packages failed" >&2
  fi
  npm_pid=""
fi
BUILD_DIR="${HC_BUILD_DIR:-build}"
export HC_BUILD_DIR="$BUILD_DIR"
native=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" || native=$?
browser=0
if [[ -x e2e/run.sh ]]; then
  e2e/run.sh || browser=$?
fi
if ((native)); then echo "test: native tests FAILED" >&2; fi
if ((browser)); then echo "test: browser tests FAILED" >&2; fi
exit $((native || browser))
