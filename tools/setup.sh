#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the tools need.
# Silent and quick when everything is already there; run as root (or through sudo).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git ccache clang-format patch
    clang-14 libclang-rt-14-dev
    juce-modules-source
    libmysofa-dev libmysofa1 zlib1g-dev
    libfftw3-dev
    libzita-convolver-dev
    libopencv-dev
    libnetcdf-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev
    libxinerama-dev libxrandr-dev libxcursor-dev libgl-dev libxtst-dev
    xvfb xauth
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
    fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
