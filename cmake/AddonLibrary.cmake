# SPDX-License-Identifier: GPL-2.0-or-later
# The add-on library, built once per Kodi generation from the same code. Kodi
# checks the interface versions an add-on reports (and imports in its manifest)
# against its own, and the main interface moved from 2.0.2 (Kodi 20 and 21) to
# 2.0.4 with minimum 2.0.3 (Kodi 22), so no one library loads in both:
#   GENERATION 22  Kodi 22, add-on version 22.<release>
#   GENERATION 21  Kodi 20 and 21, add-on version 21.<release>
# Each build has its own manifest and zip; the add-on's major version is Kodi's
# major version, so a repository can carry both.
#
# velmorin_addon_library(<target> GENERATION <22|21> DIR <folder> ZIP_TARGET <name>
#                        ZIP_VAR <variable> [INSTALL])
# The library goes to <folder>/lib<id>.so, its add-on folder to <folder>/<id>/.

# The part of the add-on version after Kodi's major version.
set(VELMORIN_ADDON_RELEASE "0.0")

# velmorin_addon_binary(<target> GENERATION <22|21> DIR <folder> SETTINGS <source>)
# The shared library alone, as lib<id>.so in <folder>. SETTINGS is the source
# that defines AddonWarmPeriods() (addon/addon_settings.cpp in the add-on;
# tests may build a library with settings of their own).
function(velmorin_addon_binary target)
  cmake_parse_arguments(ARG "" "GENERATION;DIR;SETTINGS" "" ${ARGN})
  add_library(${target} SHARED
    ${PROJECT_SOURCE_DIR}/addon/addon.cpp
    ${PROJECT_SOURCE_DIR}/addon/api_versions.cpp
    ${PROJECT_SOURCE_DIR}/addon/vfs.cpp
    ${ARG_SETTINGS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME vfs.velmorin.preview PREFIX lib
                                             LIBRARY_OUTPUT_DIRECTORY ${ARG_DIR})
  target_compile_options(${target} PRIVATE ${VELMORIN_WARNINGS})
  target_compile_definitions(${target} PRIVATE VELMORIN_KODI_GENERATION=${ARG_GENERATION})
  if(ARG_GENERATION STREQUAL "21")
    # Announced to the dev kit headers so that the library reports their versions.
    target_compile_definitions(${target} PRIVATE ADDON_GLOBAL_VERSION_MAIN_USED
                                                 ADDON_INSTANCE_VERSION_VFS_USED)
  endif()
  target_link_libraries(${target} PRIVATE preview_core)
  # Only the three entry points are exported; FFmpeg is linked statically and
  # bound inside (-Bsymbolic, --exclude-libs) so that it can never clash with the
  # host's own FFmpeg.
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/addon/exports.map
    -Wl,--exclude-libs,ALL
    -Wl,-Bsymbolic
    -Wl,--no-undefined
    -Wl,-z,noexecstack
    -Wl,-z,max-page-size=16384)  # loadable on 16 KiB page kernels (current Android devices)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
               ${PROJECT_SOURCE_DIR}/addon/exports.map)
endfunction()

function(velmorin_addon_library target)
  cmake_parse_arguments(ARG "INSTALL" "GENERATION;DIR;ZIP_TARGET;ZIP_VAR" "" ${ARGN})
  set(_id vfs.velmorin.preview)
  set(_version ${ARG_GENERATION}.${VELMORIN_ADDON_RELEASE})
  velmorin_addon_binary(${target} GENERATION ${ARG_GENERATION} DIR ${ARG_DIR}
                        SETTINGS ${PROJECT_SOURCE_DIR}/addon/addon_settings.cpp)
  set(_install "")
  if(ARG_INSTALL)
    set(_install INSTALL)
  endif()
  velmorin_addon_package(${target} ${_id} GENERATION ${ARG_GENERATION} VERSION ${_version}
                         DIR ${ARG_DIR} ${_install})
  velmorin_addon_zip(${target} ${_id} VERSION ${_version} DIR ${ARG_DIR}
                     ZIP_TARGET ${ARG_ZIP_TARGET} OUT_VAR _zip)
  set(${ARG_ZIP_VAR} ${_zip} PARENT_SCOPE)
  set(VELMORIN_ADDON_PLATFORM ${VELMORIN_ADDON_PLATFORM} PARENT_SCOPE)
endfunction()
