// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The interface versions the add-on answers to the host before it is created
// (ADDON_GetTypeVersion, ADDON_GetTypeMinVersion). The library is built once
// per Kodi generation (VELMORIN_KODI_GENERATION):
//   22  Kodi 22: the table of addon/kodi22_api_versions.h;
//   21  Kodi 20 and 21: the dev kit's own constants (Debian's Kodi 20.1 kit,
//       whose versions Kodi 21 shares).
// Both answer static texts; every type not known answers "0.0.0".

namespace preview {

const char* AddonTypeVersion(int type);
const char* AddonTypeMinVersion(int type);

}  // namespace preview
