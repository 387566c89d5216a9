// SPDX-License-Identifier: GPL-2.0-or-later
#include "addon/addon_settings.h"

namespace preview {

WarmPeriods AddonWarmPeriods() {
  return kWarmPeriods;
}

}  // namespace preview
