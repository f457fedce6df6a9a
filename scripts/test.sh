#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test: the native tests through ctest, then
# the browser tests (when e2e/ has any), their files side by side (e2e/run.sh). The two do not
# overlap: several native tests hold a bridge or a window to latency bounds, and a machine
# running six browsers and their programs beside them is not the machine those bounds are for.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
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
