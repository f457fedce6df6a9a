#!/bin/sh
# Regenerates native/data/stars_v1.bin. Needs npm; installs d3-celestial into a temporary folder.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
npm install --no-save --prefix "$tmp" d3-celestial@0.7.35 >/dev/null
python3 "$here/make_star_catalogue.py" "$tmp/node_modules/d3-celestial" "$here/../../native/data/stars_v1.bin"
