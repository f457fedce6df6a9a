#!/usr/bin/env bash
# Builds the FITS reader fuzz target with clang (libFuzzer, ASan, UBSan) and runs the fixed
# seed corpus plus a short deterministic mutation run. Exits 77 (skipped) without a clang that
# has libFuzzer.
# usage: run_fuzz.sh <native source dir> <output dir>
set -euo pipefail
src="$1"
out="$2"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out"
clangxx="$(command -v clang++ || true)"
if [[ -z "$clangxx" ]]; then
  echo "fuzz: clang++ not found, skipped"
  exit 77
fi
bin="$out/fits_reader_fuzz"
if ! "$clangxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$src/src" \
    "$here/fits_reader_fuzz.cpp" "$src/src/imageio/read_fits.cpp" "$src/src/platform/user_file.cpp" -o "$bin" 2>"$out/build.log"; then
  if grep -qi "fuzzer" "$out/build.log"; then
    echo "fuzz: this clang has no libFuzzer, skipped"
    cat "$out/build.log"
    exit 77
  fi
  cat "$out/build.log"
  exit 1
fi
# New inputs go to a scratch folder, never into the source corpus.
scratch="$out/new_inputs"
rm -rf "$scratch"
mkdir -p "$scratch"
# libFuzzer's own failure code is 77, which ctest would read as "skipped": a crash must fail.
"$bin" "$scratch" "$here/corpus" -seed=1 -runs=20000 -max_len=12000 -rss_limit_mb=2048 -print_final_stats=1 \
  -error_exitcode=1
