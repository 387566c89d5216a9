#!/usr/bin/env bash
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
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
