# SPDX-License-Identifier: GPL-2.0-or-later
# Provides the imported target our_ffmpeg: the static FFmpeg built by
# depends/ffmpeg/build_ffmpeg.sh (fetched, verified, patched with depends/ffmpeg/patches/,
# cached). Point FFMPEG_PREFIX at an existing install to skip the build step.
set(FFMPEG_PREFIX "" CACHE PATH "Install prefix of an already built static FFmpeg")
set(FFMPEG_CROSS_PREFIX "" CACHE STRING "Cross-compilation prefix for FFmpeg (e.g. aarch64-linux-android-)")
set(FFMPEG_TARGET_OS "" CACHE STRING "FFmpeg --target-os when cross-compiling (e.g. android)")
set(FFMPEG_ARCH "" CACHE STRING "FFmpeg --arch when cross-compiling (e.g. aarch64)")
set(FFMPEG_CC "" CACHE STRING "C compiler for FFmpeg when cross-compiling")
set(FFMPEG_SYSROOT "" CACHE PATH "Sysroot for FFmpeg when cross-compiling")
set(FFMPEG_EXTRA_CFLAGS "" CACHE STRING "Extra C compiler flags for FFmpeg (part of its cache key)")
set(FFMPEG_EXTRA_LDFLAGS "" CACHE STRING "Extra linker flags for FFmpeg (part of its cache key)")
set(FFMPEG_OPTFLAGS "" CACHE STRING "FFmpeg's optimisation flags instead of its own -O3 (part of its cache key)")

# The fuzz build's FFmpeg is a variant of its own (its flags are in the cache
# key): clang, coverage for libFuzzer and AddressSanitizer, so the fuzzers see
# into the demuxers and decoders and catch their memory errors. -O1, the usual
# level of sanitizer builds for fuzzing (FFmpeg's own -O3 with this
# instrumentation takes 40 % longer to build).
if(VELMORIN_FUZZ)
  if(NOT FFMPEG_CC)
    set(FFMPEG_CC clang)
  endif()
  if(NOT FFMPEG_OPTFLAGS)
    set(FFMPEG_OPTFLAGS -O1)
  endif()
  set(FFMPEG_EXTRA_CFLAGS
      "-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer -gline-tables-only ${FFMPEG_EXTRA_CFLAGS}")
  set(FFMPEG_EXTRA_LDFLAGS "-fsanitize=address,fuzzer-no-link ${FFMPEG_EXTRA_LDFLAGS}")
  string(STRIP "${FFMPEG_EXTRA_CFLAGS}" FFMPEG_EXTRA_CFLAGS)
  string(STRIP "${FFMPEG_EXTRA_LDFLAGS}" FFMPEG_EXTRA_LDFLAGS)
endif()

set(_ffmpeg_prefix "${FFMPEG_PREFIX}")
if(NOT _ffmpeg_prefix)
  set(_args --work ${CMAKE_BINARY_DIR}/ffmpeg)
  foreach(_pair "FFMPEG_CROSS_PREFIX;--cross-prefix" "FFMPEG_TARGET_OS;--target-os"
                "FFMPEG_ARCH;--arch" "FFMPEG_CC;--cc" "FFMPEG_SYSROOT;--sysroot"
                "FFMPEG_EXTRA_CFLAGS;--extra-cflags" "FFMPEG_EXTRA_LDFLAGS;--extra-ldflags"
                "FFMPEG_OPTFLAGS;--optflags")
    list(GET _pair 0 _var)
    list(GET _pair 1 _flag)
    if(${_var})
      list(APPEND _args ${_flag} ${${_var}})
    endif()
  endforeach()
  message(STATUS "Building (or reusing) our FFmpeg ...")
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/depends/ffmpeg/build_ffmpeg.sh ${_args}
    OUTPUT_VARIABLE _out
    RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Our FFmpeg could not be built (see the message above)")
  endif()
  string(REGEX REPLACE ".*\n" "" _ffmpeg_prefix "${_out}")
  message(STATUS "Our FFmpeg: ${_ffmpeg_prefix}")
  # Rerun the step when a patch or the configuration changes.
  file(GLOB _patches ${PROJECT_SOURCE_DIR}/depends/ffmpeg/patches/*.patch)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/depends/ffmpeg/ffmpeg.conf
    ${PROJECT_SOURCE_DIR}/depends/ffmpeg/build_ffmpeg.sh
    ${PROJECT_SOURCE_DIR}/depends/ffmpeg/patches ${_patches})
endif()
set(OUR_FFMPEG_PREFIX ${_ffmpeg_prefix} CACHE INTERNAL "")

find_package(Threads REQUIRED)
add_library(our_ffmpeg INTERFACE)
target_include_directories(our_ffmpeg SYSTEM INTERFACE ${_ffmpeg_prefix}/include)
target_link_libraries(our_ffmpeg INTERFACE
  ${_ffmpeg_prefix}/lib/libavformat.a
  ${_ffmpeg_prefix}/lib/libavcodec.a
  ${_ffmpeg_prefix}/lib/libswscale.a
  ${_ffmpeg_prefix}/lib/libavutil.a
  Threads::Threads m)
