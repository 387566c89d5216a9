# SPDX-License-Identifier: GPL-2.0-or-later
# Generates the add-on's manifest from <id>/addon.xml.in into <dir>/<id>/addon.xml
# and keeps a ready-to-copy add-on folder (manifest + library) beside it.
# @ADDON_DEPENDS@ is filled, as Kodi's own build_addon() does, with one <import>
# per interface the add-on uses (the main interface and the VFS instance), at the
# versions the library answers for its Kodi generation:
#   22  the rows of types 0 and 110 of addon/kodi22_api_versions.h;
#   21  the dev kit's versions.h (Debian's Kodi 20.1 kit).
# @ADDON_PROTOCOL@ is the scheme the add-on answers, as protocol/replies.h
# defines it (kSchemePrefix, without "://").

# velmorin_addon_package(<target> <addon_id> GENERATION <22|21> VERSION <x.y.z>
#                        DIR <folder> [INSTALL])
function(velmorin_addon_package target addon_id)
  cmake_parse_arguments(ARG "INSTALL" "GENERATION;VERSION;DIR" "" ${ARGN})
  # The dev kit's single-line string defines (the _DEPENDS lists end in "\" and
  # would escape the list separator): the XML ids, and the 20/21 versions.
  file(STRINGS ${KODI_INCLUDE_DIR}/versions.h _lines
       REGEX "^#define ADDON_[A-Z_]+[ \t]+\"[^\"]*\"[ \t]*$")
  foreach(_line ${_lines})
    if(_line MATCHES "^#define (ADDON_[A-Z_]+)[ \t]+\"([^\"]*)\"")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(ARG_GENERATION STREQUAL "22")
    set(_table ${PROJECT_SOURCE_DIR}/addon/kodi22_api_versions.h)
    file(STRINGS ${_table} _rows REGEX "^[ \t]*{(0|110), \"[0-9.]+\", \"[0-9.]+\"},")
    foreach(_row ${_rows})
      string(REGEX MATCH "{(0|110), \"([0-9.]+)\", \"([0-9.]+)\"}" _ "${_row}")
      if(CMAKE_MATCH_1 STREQUAL "0")
        set(ADDON_GLOBAL_VERSION_MAIN ${CMAKE_MATCH_2})
        set(ADDON_GLOBAL_VERSION_MAIN_MIN ${CMAKE_MATCH_3})
      else()
        set(ADDON_INSTANCE_VERSION_VFS ${CMAKE_MATCH_2})
        set(ADDON_INSTANCE_VERSION_VFS_MIN ${CMAKE_MATCH_3})
      endif()
    endforeach()
    list(LENGTH _rows _count)
    if(NOT _count EQUAL 2)
      message(FATAL_ERROR "${_table}: expected one row each for types 0 and 110")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_table})
  elseif(NOT ARG_GENERATION STREQUAL "21")
    message(FATAL_ERROR "velmorin_addon_package: GENERATION must be 22 or 21")
  endif()

  set(_replies ${PROJECT_SOURCE_DIR}/protocol/replies.h)
  file(STRINGS ${_replies} _scheme REGEX "kSchemePrefix = \"[a-z0-9]+://\"")
  if(NOT _scheme MATCHES "kSchemePrefix = \"([a-z0-9]+)://\"")
    message(FATAL_ERROR "${_replies}: no kSchemePrefix line")
  endif()
  set(ADDON_PROTOCOL ${CMAKE_MATCH_1})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_replies})

  set(ADDON_DEPENDS "")
  foreach(_api GLOBAL_VERSION_MAIN INSTANCE_VERSION_VFS)
    string(APPEND ADDON_DEPENDS
      "\n    <import addon=\"${ADDON_${_api}_XML_ID}\" minversion=\"${ADDON_${_api}_MIN}\" version=\"${ADDON_${_api}}\"/>")
  endforeach()
  set(ADDON_VERSION ${ARG_VERSION})
  set(LIBRARY_FILENAME "lib${addon_id}.so")
  # The platform the manifest names: a tag that Kodi accepts on that platform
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
  configure_file(${PROJECT_SOURCE_DIR}/${addon_id}/addon.xml.in ${ARG_DIR}/${addon_id}/addon.xml
                 @ONLY)
  # A ready-to-copy add-on folder in the build tree, kept in step with the library.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${ARG_DIR}/${addon_id}/)
  if(ARG_INSTALL)
    install(FILES ${ARG_DIR}/${addon_id}/addon.xml DESTINATION ${addon_id})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${addon_id} RENAME LICENSE.txt)
    install(FILES ${PROJECT_SOURCE_DIR}/${addon_id}/resources/icon.png
            DESTINATION ${addon_id}/resources)
    install(TARGETS ${target} LIBRARY DESTINATION ${addon_id})
  endif()
endfunction()
