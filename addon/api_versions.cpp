// SPDX-License-Identifier: GPL-2.0-or-later
#include "addon/api_versions.h"

#if VELMORIN_KODI_GENERATION == 22
#include "addon/kodi22_api_versions.h"
#elif VELMORIN_KODI_GENERATION == 21
#include <kodi/versions.h>
#else
#error "VELMORIN_KODI_GENERATION must be 22 (Kodi 22) or 21 (Kodi 20 and 21)"
#endif

namespace preview {

#if VELMORIN_KODI_GENERATION == 22

namespace {

const ApiVersionRow* Find(int type) {
  for (const ApiVersionRow& row : kKodi22ApiVersions) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

}  // namespace

const char* AddonTypeVersion(int type) {
  const ApiVersionRow* row = Find(type);
  return row != nullptr ? row->version : "0.0.0";
}

const char* AddonTypeMinVersion(int type) {
  const ApiVersionRow* row = Find(type);
  return row != nullptr ? row->min_version : "0.0.0";
}

#else

// The dev kit answers its own versions for the interfaces announced with
// <API>_USED (the main interface and the VFS instance, set by the build) and
// "0.0.0" for the others.
const char* AddonTypeVersion(int type) {
  return kodi::addon::GetTypeVersion(type);
}

const char* AddonTypeMinVersion(int type) {
  return kodi::addon::GetTypeMinVersion(type);
}

#endif

}  // namespace preview
