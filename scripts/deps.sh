#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need: only those
# missing, with one apt-get update when something is missing. Quiet when all is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libasio-dev libtbb-dev libeigen3-dev
  libssl-dev libhowardhinnant-date-dev libturbojpeg0-dev libjpeg62-turbo-dev libspng-dev libtiff-dev
  libwebp-dev libstb-dev libexiv2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-tools fonts-noto-color-emoji
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-astropy python3-ephem python3-sgp4 python3-numpy python3-skyfield
  locales
  chromium xvfb xauth
)
if [[ "${HC_DEPS_EXTRA:-}" != "" ]]; then
  # shellcheck disable=SC2206
  PACKAGES+=(${HC_DEPS_EXTRA})
fi

# One query for the whole list (a package not known to dpkg prints no line).
declare -A installed=()
while IFS=$'\t' read -r name status; do
  if [[ "$status" == "install ok installed" ]]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if [[ -z "${installed[$p]:-}" ]]; then missing+=("$p"); fi
done

# Node.js and npm: the machine's own install (which may bundle npm) is kept when both answer.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
