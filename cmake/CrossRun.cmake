# SPDX-License-Identifier: GPL-2.0-or-later
# velmorin_host_command(<var> <target>): a path the build machine can run for an
# executable target, for tests that start it from a script. Natively the program
# itself; when cross-compiling a generated wrapper that starts it under
# CMAKE_CROSSCOMPILING_EMULATOR (qemu-user for aarch64).
function(velmorin_host_command var target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emulator)
  set(_wrapper ${CMAKE_CURRENT_BINARY_DIR}/${target}-emulated)
  file(GENERATE OUTPUT ${_wrapper}
       CONTENT "#!/bin/sh\nexec ${_emulator} $<TARGET_FILE:${target}> \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  set(${var} ${_wrapper} PARENT_SCOPE)
endfunction()
