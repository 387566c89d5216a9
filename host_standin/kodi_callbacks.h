// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The functions the host hands to the add-on: the base table (log, string
// release), the add-on table (paths, settings, info) and the per-instance table
// (instance settings). Every function answers safely: strings are malloc'd (the
// dev kit releases them with free_string or free), settings are never found,
// setters refuse.

#include <kodi/c-api/addon_base.h>

namespace hoststandin::detail {

class HostCore;

// kodiBase of the base table is the HostCore; the add-on table is linked in.
void FillAddonCallbacks(HostCore* core, AddonToKodiFuncTable_Addon* to_kodi,
                        AddonToKodiFuncTable_kodi_addon* kodi_addon);

void FillInstanceCallbacks(KODI_ADDON_INSTANCE_FUNC_CB* callbacks);

}  // namespace hoststandin::detail
