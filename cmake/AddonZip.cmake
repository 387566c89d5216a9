# SPDX-License-Identifier: GPL-2.0-or-later
# The installable zip of the add-on, as Kodi's "Install from zip file" takes it:
#   <build>/<id>-<version>-<platform>.zip  holding  <id>/addon.xml, <id>/lib<id>.so,
#   <id>/LICENSE.txt, <id>/resources/icon.png
# <version> is the manifest's, <platform> the Kodi platform tag the manifest names
# (VELMORIN_ADDON_PLATFORM, set by velmorin_addon_package). The library in the zip
# is stripped of debug information. Built with the add-on (in ALL).

# velmorin_addon_zip(<target> <addon_id> VERSION <x.y.z> DIR <folder of the manifest>
#                    ZIP_TARGET <name> OUT_VAR <variable set to the zip's path>)
function(velmorin_addon_zip target addon_id)
  cmake_parse_arguments(ARG "" "VERSION;DIR;ZIP_TARGET;OUT_VAR" "" ${ARGN})
  set(_zip ${CMAKE_BINARY_DIR}/${addon_id}-${ARG_VERSION}-${VELMORIN_ADDON_PLATFORM}.zip)
  set(_stage ${CMAKE_BINARY_DIR}/${ARG_ZIP_TARGET}-stage)
  set(_dir ${_stage}/${addon_id})
  set(_strip ${CMAKE_STRIP})
  if(NOT _strip)
    find_program(_strip strip REQUIRED)
  endif()
  add_custom_command(
    OUTPUT ${_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}/resources
    COMMAND ${CMAKE_COMMAND} -E copy ${ARG_DIR}/${addon_id}/addon.xml ${_dir}/
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${_dir}/LICENSE.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${addon_id}/resources/icon.png
            ${_dir}/resources/
    COMMAND ${_strip} --strip-debug -o ${_dir}/$<TARGET_FILE_NAME:${target}>
            $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_zip}
    COMMAND ${CMAKE_COMMAND} -E chdir ${_stage}
            ${CMAKE_COMMAND} -E tar cf ${_zip} --format=zip ${addon_id}
    DEPENDS ${target} ${ARG_DIR}/${addon_id}/addon.xml ${PROJECT_SOURCE_DIR}/LICENSE
            ${PROJECT_SOURCE_DIR}/${addon_id}/resources/icon.png
    COMMENT "Packing ${addon_id}-${ARG_VERSION}-${VELMORIN_ADDON_PLATFORM}.zip"
    VERBATIM)
  add_custom_target(${ARG_ZIP_TARGET} ALL DEPENDS ${_zip})
  set(${ARG_OUT_VAR} ${_zip} PARENT_SCOPE)
endfunction()
