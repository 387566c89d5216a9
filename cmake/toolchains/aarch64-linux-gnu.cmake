# Cross-compiling the add-on for 64-bit ARM Linux with Debian's
# gcc-aarch64-linux-gnu / g++-aarch64-linux-gnu. Use together with
#   -DVELMORIN_BUILD_TESTS=OFF -DFFMPEG_CROSS_PREFIX=aarch64-linux-gnu-
#   -DFFMPEG_TARGET_OS=linux -DFFMPEG_ARCH=aarch64
#   -DKodi_DIR=/usr/lib/x86_64-linux-gnu/kodi/cmake   (the dev kit is headers only)
# For Android, use the NDK's toolchain file (android.toolchain.cmake, ABI
# arm64-v8a) with FFMPEG_TARGET_OS=android and FFMPEG_CC set to the NDK's clang.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
