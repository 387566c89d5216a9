// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "protocol/service.h"

namespace preview {

// How long the add-on's preview service keeps a video warm. The add-on's own
// definition (addon/addon_settings.cpp) gives the fixed 30-s periods; nothing
// at run time can change them.
WarmPeriods AddonWarmPeriods();

}  // namespace preview
