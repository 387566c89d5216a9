#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what building and testing the add-on needs on Debian 12 (run as root,
# or with sudo available). Does nothing when everything is already there.
# The system's apt sources are never changed.
set -euo pipefail

packages=(
  # toolchain and the FFmpeg build step
  g++ make cmake pkg-config nasm patch xz-utils ca-certificates binutils util-linux
  # the Kodi add-on dev kit headers
  kodi-addons-dev
  # tests and tools
  googletest libgtest-dev libcpp-httplib-dev libturbojpeg0-dev nlohmann-json3-dev
  # the fuzz build: clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # test media generation
  ffmpeg mkvtoolnix python3
  # the corpus of files made by other tools (tests/media/make_corpus.sh)
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly vlc-bin vlc-plugin-base handbrake-cli
  x264 x265
  # the client module's tests
  python3-pytest
  # the 64-bit ARM cross build and its tests under emulation (scripts/test-aarch64.sh);
  # test-only libraries from Debian 12's arm64 multiarch packages
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user
  libgtest-dev:arm64 libturbojpeg0-dev:arm64 libcpp-httplib-dev:arm64
)

missing=()
native=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  # A name without :arch means the native (or architecture-free) package; dpkg-query
  # lists every installed architecture of a multiarch package.
  arch=$native
  [[ $p == *:* ]] && arch=${p##*:}
  dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null |
    grep -Eqx "($arch|all) install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
