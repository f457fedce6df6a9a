#!/usr/bin/env bash
# Installs what is missing, builds Release and starts Halvorn Corvada: the desktop window where
# a display exists, else the loopback bridge (--serve), which prints the page's address.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BIN="${HC_BUILD_DIR:-build}/halvorn-corvada"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && "$BIN" --has-window >/dev/null 2>&1; then
  exec "$BIN" "$@"
fi
exec "$BIN" --serve "$@"
