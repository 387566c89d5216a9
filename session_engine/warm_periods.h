// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

namespace preview {

// How long the session engine keeps a video warm without being asked.
struct WarmPeriods {
  int64_t after_run_ns;    // the open video, after each run that kept it
  int64_t after_lease_ns;  // the open video, after each granted lease
  int64_t decoder_ns;      // a kept decoder, after the last start run
};

// The add-on's periods: 30 s each.
inline constexpr WarmPeriods kWarmPeriods{30'000'000'000, 30'000'000'000, 30'000'000'000};

}  // namespace preview
