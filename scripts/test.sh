#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test: the browser tests (when e2e/ has any)
# start as soon as the test build of the program is there and run while the rest builds and
# while the native tests run through ctest; their output follows the native tests'.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
BUILD_DIR="${HC_BUILD_DIR:-build}"
export HC_BUILD_DIR="$BUILD_DIR"
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi

e2e_pid=""
e2e_log="$BUILD_DIR/e2e.log"
if [[ -x e2e/run.sh ]]; then
  # The browser tests need only the test build of the program (and Chromium).
  cmake --build "$BUILD_DIR" --target halvorn-corvada-test -- -j"$(nproc)"
  echo "test: browser tests started (their output: $e2e_log)"
  e2e/run.sh >"$e2e_log" 2>&1 &
  e2e_pid=$!
fi
stop_e2e() { [[ -n "$e2e_pid" ]] && kill "$e2e_pid" 2>/dev/null || true; }
trap stop_e2e INT TERM

native=0
scripts/build.sh && ctest --test-dir "$BUILD_DIR" --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" || native=$?

browser=0
if [[ -n "$e2e_pid" ]]; then
  wait "$e2e_pid" || browser=$?
  cat "$e2e_log"
fi
if ((native)); then echo "test: native build or tests FAILED" >&2; fi
if ((browser)); then echo "test: browser tests FAILED" >&2; fi
exit $((native || browser))
