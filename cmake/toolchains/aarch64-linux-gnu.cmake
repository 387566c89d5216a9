# SPDX-License-Identifier: GPL-2.0-or-later
# Cross-compiling the add-on, the host stand-in, the tools and the tests for
# 64-bit ARM Linux with Debian 12's cross toolchain (gcc/g++-aarch64-linux-gnu).
# scripts/test-aarch64.sh uses it; by hand:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Our FFmpeg is cross-compiled with the same prefix (defaults below). Test-only
# libraries (GoogleTest, libturbojpeg, cpp-httplib) are Debian's arm64 multiarch
# packages in /usr/lib/aarch64-linux-gnu. Test programs run under qemu-user with
# the cross toolchain's sysroot (CMAKE_CROSSCOMPILING_EMULATOR, used by CTest and
# by gtest_discover_tests).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(VELMORIN_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
find_program(VELMORIN_QEMU_AARCH64 qemu-aarch64)
if(VELMORIN_QEMU_AARCH64)
  # The C library must come from the sysroot, like its dynamic linker: without the
  # library path the linker follows the build machine's ld.so.cache to the arm64
  # multiarch libc (libc6:arm64, pulled in by the test libraries), of another
  # build than the sysroot's ld.so, and the first pthread_create never returns.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORIN_QEMU_AARCH64} -L ${VELMORIN_AARCH64_SYSROOT}
      -E LD_LIBRARY_PATH=${VELMORIN_AARCH64_SYSROOT}/lib)
endif()

# pkg-config sees only the arm64 multiarch .pc files (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Our FFmpeg for the same target.
set(FFMPEG_CROSS_PREFIX aarch64-linux-gnu- CACHE STRING "")
set(FFMPEG_TARGET_OS linux CACHE STRING "")
set(FFMPEG_ARCH aarch64 CACHE STRING "")
# The Kodi dev kit is headers only; the build machine's copy serves every target.
if(NOT Kodi_DIR AND EXISTS /usr/lib/x86_64-linux-gnu/kodi/cmake/KodiConfig.cmake)
  set(Kodi_DIR /usr/lib/x86_64-linux-gnu/kodi/cmake CACHE PATH "")
endif()
