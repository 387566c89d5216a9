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
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${addon_id}/addon.xml.in)
  configure_file(${PROJECT_SOURCE_DIR}/${addon_id}/addon.xml.in
                 ${CMAKE_BINARY_DIR}/${addon_id}/addon.xml @ONLY)
  # A ready-to-copy add-on folder in the build tree, kept in step with the library.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${CMAKE_BINARY_DIR}/${addon_id}/)
  install(FILES ${CMAKE_BINARY_DIR}/${addon_id}/addon.xml DESTINATION ${addon_id})
  install(TARGETS ${target} LIBRARY DESTINATION ${addon_id})
endfunction()
