#!/bin/sh
# Rewrites src/bench_figures.js, the figures of the investigation report's annex, from the annex
# benches (native/tests/support/annex_benches.cpp). Builds the writer in the given build folder
# (default: build, configured as the README says) and runs it; the annex test then checks that
# the committed file and the benches agree.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-"$root/build"}
ninja -C "$build" annex_figures
"$build/native/tests/annex_figures" "$root/src/bench_figures.js"
echo "wrote $root/src/bench_figures.js"
