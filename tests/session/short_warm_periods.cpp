// SPDX-License-Identifier: GPL-2.0-or-later
// The settings of a test-only build of the add-on whose warm periods last 6 s
// instead of 30 s, so that tests watch them end without waiting minutes.
#include "addon/addon_settings.h"

namespace preview {

WarmPeriods AddonWarmPeriods() {
  return WarmPeriods{6'000'000'000, 6'000'000'000, 6'000'000'000};
}

}  // namespace preview
