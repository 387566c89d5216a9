# SPDX-License-Identifier: GPL-2.0-or-later
# Everything Android-specific of the build, in one place. Included twice by the
# top-level CMakeLists.txt: before project() (checks the NDK's toolchain file)
# and after it (settings for an Android build; nothing happens otherwise).
#
#   cmake -S . -B build-android \
#     -DCMAKE_TOOLCHAIN_FILE=$ANDROID_NDK/build/cmake/android.toolchain.cmake \
#     -DANDROID_ABI=arm64-v8a -DANDROID_PLATFORM=android-21
#
# The C++ runtime is linked statically (ANDROID_STL=c++_static), so the library
# needs nothing of the NDK on the device. Our FFmpeg is cross-compiled with the
# NDK's clang for the same ABI and API level (FFMPEG_CC, FFMPEG_CROSS_PREFIX
# pointing at the NDK's llvm- tools). The tests, the host stand-in and the tools
# are not built for Android.

if(NOT PROJECT_NAME)
  # --- before project(): the toolchain file must be the NDK's, and exist ------
  if(CMAKE_TOOLCHAIN_FILE MATCHES "android\\.toolchain\\.cmake$" OR DEFINED ANDROID_ABI)
    if(NOT EXISTS "${CMAKE_TOOLCHAIN_FILE}")
      message(FATAL_ERROR
        "Android build: the NDK toolchain file '${CMAKE_TOOLCHAIN_FILE}' does not exist. "
        "Pass -DCMAKE_TOOLCHAIN_FILE=<NDK>/build/cmake/android.toolchain.cmake, where <NDK> "
        "is an unpacked Android NDK (r23 or newer), with -DANDROID_ABI=arm64-v8a.")
    endif()
    if(NOT CMAKE_TOOLCHAIN_FILE MATCHES "android\\.toolchain\\.cmake$")
      message(FATAL_ERROR
        "Android build: ANDROID_ABI is set but the toolchain file '${CMAKE_TOOLCHAIN_FILE}' "
        "is not the NDK's build/cmake/android.toolchain.cmake.")
    endif()
    set(ANDROID_STL c++_static CACHE STRING "The add-on carries its C++ runtime")
    if(NOT ANDROID_PLATFORM)
      set(ANDROID_PLATFORM android-21 CACHE STRING "Lowest Android API level (Kodi 20: 21)")
    endif()
  endif()
  return()
endif()

if(NOT ANDROID)
  return()
endif()

# --- after project(): an Android build ------------------------------------------
if(NOT ANDROID_ABI STREQUAL "arm64-v8a")
  message(FATAL_ERROR "Android build: only ANDROID_ABI=arm64-v8a is supported, not '${ANDROID_ABI}'")
endif()
if(NOT ANDROID_STL STREQUAL "c++_static")
  message(FATAL_ERROR "Android build: the C++ runtime must be static (ANDROID_STL=c++_static), "
                      "not '${ANDROID_STL}'")
endif()
# The NDK's clang for this ABI and API level, and its llvm-ar/-nm/-ranlib/-strip.
get_filename_component(_ndk_bin "${CMAKE_C_COMPILER}" DIRECTORY)
set(_ndk_clang "${_ndk_bin}/aarch64-linux-android${ANDROID_PLATFORM_LEVEL}-clang")
if(NOT EXISTS "${_ndk_clang}" OR NOT EXISTS "${_ndk_bin}/llvm-ar")
  message(FATAL_ERROR "Android build: the NDK at '${ANDROID_NDK}' has no ${_ndk_clang} "
                      "or llvm-ar; use an NDK of r23 or newer")
endif()
set(FFMPEG_CROSS_PREFIX "${_ndk_bin}/llvm-" CACHE STRING "")
set(FFMPEG_CC "${_ndk_clang}" CACHE STRING "")
set(FFMPEG_TARGET_OS android CACHE STRING "")
set(FFMPEG_ARCH aarch64 CACHE STRING "")
# The Kodi dev kit is headers only: the build machine's copy serves Android too,
# with the platform define Kodi's own Android build sets.
if(NOT Kodi_DIR AND EXISTS /usr/lib/x86_64-linux-gnu/kodi/cmake/KodiConfig.cmake)
  set(Kodi_DIR /usr/lib/x86_64-linux-gnu/kodi/cmake CACHE PATH "")
endif()
add_compile_definitions(TARGET_ANDROID)
set(VELMORIN_BUILD_TESTS OFF CACHE BOOL "Build the tests, the host stand-in and the tools")
# The manifest names the library; library_android and library_linux are the same file.
set(VELMORIN_ADDON_PLATFORM android-aarch64)
