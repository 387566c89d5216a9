// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The add-on interface versions of Kodi 22 ("Piers"): what the Kodi 22 build
// of the add-on answers through ADDON_GetTypeVersion / ADDON_GetTypeMinVersion.
// Debian's dev kit is Kodi 20.1's, whose main interface (2.0.2) Kodi 22 refuses
// (its minimum is 2.0.3), so this build answers from its own table. The C
// structures that pass between Kodi and a VFS add-on are the same in both
// releases; only these numbers differ.
//
// One row per type: the version the add-on was built against ("0.0.0" for the
// types it does not use: only the main interface and the VFS instance) and the
// oldest version of that type it works with. Types not listed answer "0.0.0".
// cmake/AddonManifest.cmake reads the rows of types 0 and 110 from this file
// for the manifest's <import> lines: keep each row on one line. The host
// stand-in keeps its own Kodi 22 table (host_standin/host_versions.cpp) on
// purpose, as the independent check of this one.

namespace preview {

struct ApiVersionRow {
  int type;
  const char* version;
  const char* min_version;
};

inline constexpr ApiVersionRow kKodi22ApiVersions[] = {
    {0, "2.0.4", "2.0.3"},    // global main: kodi.binary.global.main
    {1, "0.0.0", "5.15.0"},   // global gui
    {2, "0.0.0", "1.1.0"},    // global audio engine
    {3, "0.0.0", "1.0.4"},    // global general
    {4, "0.0.0", "1.0.0"},    // global network
    {5, "0.0.0", "1.1.11"},   // global filesystem
    {6, "0.0.0", "1.0.0"},    // global tools
    {102, "0.0.0", "4.0.0"},  // instance audio decoder
    {103, "0.0.0", "3.0.0"},  // instance audio encoder
    {104, "0.0.0", "8.2.0"},  // instance game
    {105, "0.0.0", "3.4.0"},  // instance input stream
    {106, "0.0.0", "3.0.0"},  // instance peripheral
    {107, "0.0.0", "9.2.0"},  // instance PVR
    {108, "0.0.0", "2.2.0"},  // instance screensaver
    {109, "0.0.0", "5.0.0"},  // instance visualization
    {110, "3.0.1", "3.0.1"},  // instance VFS: kodi.binary.instance.vfs
    {111, "0.0.0", "3.1.0"},  // instance image decoder
    {112, "0.0.0", "2.1.0"},  // instance video codec
    {113, "0.0.0", "1.1.0"},  // instance shader preset
};

}  // namespace preview
