#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the trimmed, static, position-independent FFmpeg that the add-on links.
#
# Steps: fetch the upstream tarball from Debian's source archive (private apt
# configuration, the system's apt sources are never touched), verify its sha256,
# apply every patch of depends/ffmpeg/patches/ in order, configure with only what the
# add-on uses, build and install into a cache folder keyed by the tarball, the
# patches and the configure flags. A second run with the same inputs reuses it.
#
# Usage: build_ffmpeg.sh --work DIR [--cache DIR] [--cross-prefix P --target-os OS --arch A]
#                        [--cc CC] [--sysroot DIR] [--extra-cflags F] [--extra-ldflags F]
#                        [--optflags F]
# Prints the install prefix (include/, lib/) as its last line on stdout.
# Environment: FFMPEG_TARBALL=path to an already downloaded ffmpeg_9.0.2.orig.tar.xz
#              (still checksum-verified).
#              FFMPEG_ARCHIVE=URI of a Debian archive, instead of the one the
#              machine's apt sources name (apt_archive.sh).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=ffmpeg.conf
source "$here/ffmpeg.conf"

work=""
cache="${VELMORIN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vfs.velmorin.preview}"
cross_prefix="" target_os="" arch="" cc="" sysroot="" extra_cflags="" extra_ldflags="" optflags=""
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --cross-prefix) cross_prefix=$2; shift 2 ;;
    --target-os) target_os=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --sysroot) sysroot=$2; shift 2 ;;
    --extra-cflags) extra_cflags=$2; shift 2 ;;
    --extra-ldflags) extra_ldflags=$2; shift 2 ;;
    --optflags) optflags=$2; shift 2 ;;
    *) echo "build_ffmpeg: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[ -n "$work" ] || { echo "build_ffmpeg: --work DIR is required" >&2; exit 2; }
mkdir -p "$work" "$cache"
work=$(cd "$work" && pwd)

fail() { # stage, message
  echo "build_ffmpeg: FAILED at stage '$1': $2" >&2
  exit 1
}
log() { echo "build_ffmpeg: $*" >&2; }

# --- 1. the tarball ---------------------------------------------------------
tarball="$cache/$FFMPEG_TARBALL_NAME"
verify() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$FFMPEG_TARBALL_SHA256" ]; }

if [ -n "${FFMPEG_TARBALL:-}" ]; then
  [ -f "$FFMPEG_TARBALL" ] || fail download "FFMPEG_TARBALL=$FFMPEG_TARBALL does not exist"
  verify "$FFMPEG_TARBALL" || fail checksum "FFMPEG_TARBALL=$FFMPEG_TARBALL does not match sha256 $FFMPEG_TARBALL_SHA256"
  tarball=$FFMPEG_TARBALL
elif ! verify "$tarball"; then
  archive=$("$here/apt_archive.sh") || fail download "no archive to fetch the FFmpeg source from (see above)"
  apt_dir="$work/apt"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
  echo "deb-src $archive $FFMPEG_SUITE main" > "$apt_dir/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root)
  log "fetching the source index of $archive $FFMPEG_SUITE"
  apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 ||
    fail download "no network to the archive $archive (apt-get update failed, see $apt_dir/update.log)"
  log "downloading $FFMPEG_TARBALL_NAME"
  # The archive may answer 404 for the .dsc and .debian.tar.xz while the
  # upstream tarball arrives; apt then exits non-zero. The checksum decides.
  (cd "$apt_dir/download" && apt-get "${apt_opts[@]}" source --download-only "$FFMPEG_APT_SOURCE" \
     >"$apt_dir/source.log" 2>&1) || true
  [ -f "$apt_dir/download/$FFMPEG_TARBALL_NAME" ] ||
    fail download "the archive did not deliver $FFMPEG_TARBALL_NAME (see $apt_dir/source.log)"
  verify "$apt_dir/download/$FFMPEG_TARBALL_NAME" ||
    fail checksum "$FFMPEG_TARBALL_NAME from the archive does not match sha256 $FFMPEG_TARBALL_SHA256"
  mv "$apt_dir/download/$FFMPEG_TARBALL_NAME" "$tarball"
fi

# --- 2. configure flags and cache key --------------------------------------
flags=("${FFMPEG_CONFIGURE_FLAGS[@]}")
if [ -n "$cross_prefix$target_os$arch" ]; then
  flags+=(--enable-cross-compile)
  [ -n "$cross_prefix" ] && flags+=("--cross-prefix=$cross_prefix")
  [ -n "$target_os" ] && flags+=("--target-os=$target_os")
  [ -n "$arch" ] && flags+=("--arch=$arch")
fi
[ -n "$cc" ] && flags+=("--cc=$cc")
[ -n "$sysroot" ] && flags+=("--sysroot=$sysroot")
[ -n "$extra_cflags" ] && flags+=("--extra-cflags=$extra_cflags")
[ -n "$extra_ldflags" ] && flags+=("--extra-ldflags=$extra_ldflags")
[ -n "$optflags" ] && flags+=("--optflags=$optflags")

patches=()
while IFS= read -r p; do patches+=("$p"); done < <(find "$root/depends/ffmpeg/patches" -maxdepth 1 -name '*.patch' | LC_ALL=C sort)

key=$( {
  echo "$FFMPEG_TARBALL_SHA256"
  printf '%s\n' "${flags[@]}"
  for p in "${patches[@]}"; do sha256sum "$p" | cut -d' ' -f1; done
} | sha256sum | cut -c1-16)
prefix="$cache/ffmpeg-$FFMPEG_VERSION-$key"

# One build per key at a time; a concurrent run waits and then reuses it.
exec 9>"$cache/ffmpeg-$key.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

# --- 3. unpack and patch ----------------------------------------------------
src="$work/ffmpeg-$FFMPEG_VERSION-$key"
rm -rf "$src" "$work/unpack"
mkdir -p "$work/unpack"
tar -xJf "$tarball" -C "$work/unpack" || fail unpack "cannot unpack $tarball"
mv "$work/unpack"/ffmpeg-* "$src"
rmdir "$work/unpack"
for p in "${patches[@]}"; do
  log "applying $(basename "$p")"
  patch -d "$src" -p1 --forward --batch --silent <"$p" >"$work/patch.log" 2>&1 ||
    fail patch "$(basename "$p") does not apply: $(cat "$work/patch.log")"
done

# --- 4. configure, build, install -------------------------------------------
log "configuring (log: $src/ffbuild/config.log)"
(cd "$src" && ./configure --prefix="$prefix" "${flags[@]}" >"$work/configure.log" 2>&1) ||
  fail configure "configure failed, see $work/configure.log and $src/ffbuild/config.log: $(tail -3 "$work/configure.log")"
# On 64-bit ARM the hand-written NEON code is what makes decoding fast enough.
if [ "$arch" = aarch64 ] && ! grep -Eq '^NEON enabled +yes' "$work/configure.log"; then
  fail configure "configure did not enable NEON for aarch64, see $work/configure.log"
fi
jobs=$(nproc 2>/dev/null || echo 2)
log "building with $jobs jobs"
start=$(date +%s)
(cd "$src" && make -j"$jobs" >"$work/make.log" 2>&1) || fail build "make failed, see $work/make.log: $(tail -5 "$work/make.log")"
rm -rf "$prefix"
(cd "$src" && make install >"$work/install.log" 2>&1) || fail install "make install failed, see $work/install.log"
printf '%s\n' "${flags[@]}" >"$prefix/configure-flags.txt"
cp "$work/configure.log" "$prefix/configure-summary.txt"
touch "$prefix/.complete"
log "built in $(($(date +%s) - start)) s into $prefix"
echo "$prefix"
