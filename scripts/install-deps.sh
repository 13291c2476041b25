#!/usr/bin/env bash
# Installs every Debian package the client, its tests and its benchmarks need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config g++ clang-format ccache mold
  libpoco-dev libssl-dev openssl
  qtbase5-dev qtwebengine5-dev libqt5opengl5-dev
  libopenh264-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  xvfb xauth libgl1-mesa-dri libgl-dev libglx-mesa0 libegl-mesa0 fonts-dejavu-core
  libgtest-dev libgmock-dev locales-all
  python3 python3-websockets
  libyuv-dev
  openbox xdotool x11-xserver-utils libnss3-tools
  iproute2 util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
