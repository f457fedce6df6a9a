#!/bin/sh
# Regenerates native/tests/data/solve/deep_stars.bin. Needs npm; installs d3-celestial into a
# temporary folder (the same package and version the star catalogue is made from).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
npm install --no-save --prefix "$tmp" d3-celestial@0.7.35 >/dev/null
/usr/bin/python3 "$here/make_deep_stars.py" "$tmp/node_modules/d3-celestial" "$here/../../native/tests/data/solve/deep_stars.bin"
