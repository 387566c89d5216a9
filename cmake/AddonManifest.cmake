# SPDX-License-Identifier: GPL-2.0-or-later
# Generates the add-on's manifest from <id>/addon.xml.in and installs the add-on
# folder (manifest + library) the way Kodi expects it: <prefix>/<id>/.
# @ADDON_DEPENDS@ is filled, as Kodi's own build_addon() does, with one <import>
# per dev kit interface the add-on uses, at the versions of the dev kit headers.
function(velmorin_addon_package target addon_id)
  # Only single-line string defines: a line ending in "\" (the _DEPENDS lists) would
  # escape the list separator and swallow the define that follows it.
  file(STRINGS ${KODI_INCLUDE_DIR}/versions.h _lines
       REGEX "^#define ADDON_[A-Z_]+[ \t]+\"[^\"]*\"[ \t]*$")
  foreach(_line ${_lines})
    if(_line MATCHES "^#define (ADDON_[A-Z_]+)[ \t]+\"([^\"]*)\"")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  # The interfaces the add-on uses: imported in the manifest, and announced to
  # the dev kit headers (<API>_USED) so that the add-on reports their versions.
  set(ADDON_DEPENDS "")
  foreach(_api GLOBAL_VERSION_MAIN INSTANCE_VERSION_VFS)
    string(APPEND ADDON_DEPENDS
      "\n    <import addon=\"${ADDON_${_api}_XML_ID}\" minversion=\"${ADDON_${_api}_MIN}\" version=\"${ADDON_${_api}}\"/>")
    target_compile_definitions(${target} PRIVATE ADDON_${_api}_USED)
  endforeach()
  set(ADDON_GLOBAL_VERSION_MAIN ${ADDON_GLOBAL_VERSION_MAIN} PARENT_SCOPE)
  set(ADDON_INSTANCE_VERSION_VFS ${ADDON_INSTANCE_VERSION_VFS} PARENT_SCOPE)
  set(LIBRARY_FILENAME "lib${addon_id}.so")
  # The platform the manifest names: a tag that Kodi 20 accepts on that platform
  # (kodi.bin of Debian's x86-64 and arm64 packages lists linux-x86_64 and
  # linux-aarch64; Kodi's PrepareEnv.cmake tags Android arm64 add-ons android-aarch64).
  if(NOT VELMORIN_ADDON_PLATFORM)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
      set(VELMORIN_ADDON_PLATFORM linux-x86_64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      set(VELMORIN_ADDON_PLATFORM linux-aarch64)
    else()
      message(FATAL_ERROR "No Kodi platform tag known for ${CMAKE_SYSTEM_NAME} on ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    set(VELMORIN_ADDON_PLATFORM ${VELMORIN_ADDON_PLATFORM} PARENT_SCOPE)
  endif()
  set(ADDON_PLATFORM ${VELMORIN_ADDON_PLATFORM})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${addon_id}/addon.xml.in)
  configure_file(${PROJECT_SOURCE_DIR}/${addon_id}/addon.xml.in
                 ${CMAKE_BINARY_DIR}/${addon_id}/addon.xml @ONLY)
  # A ready-to-copy add-on folder in the build tree, kept in step with the library.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${CMAKE_BINARY_DIR}/${addon_id}/)
  install(FILES ${CMAKE_BINARY_DIR}/${addon_id}/addon.xml DESTINATION ${addon_id})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${addon_id} RENAME LICENSE.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/${addon_id}/resources/icon.png DESTINATION ${addon_id}/resources)
  install(TARGETS ${target} LIBRARY DESTINATION ${addon_id})
endfunction()
