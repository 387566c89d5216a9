// SPDX-License-Identifier: GPL-2.0-or-later
// The warm periods compiled into the shipped add-on (its settings source, as the
// add-on library links it): the windows the README promises to client
// developers. The warm-window tests watch them pass with a test-only library of
// 6-s periods, and once in real time; this pins the shipped values themselves.
#include <gtest/gtest.h>

#include "addon/addon_settings.h"

namespace {

TEST(AddonPeriods, EveryWindowOfTheShippedAddonIsThirtySeconds) {
  constexpr int64_t kThirtySecondsNs = 30'000'000'000;
  const preview::WarmPeriods periods = preview::AddonWarmPeriods();
  EXPECT_EQ(periods.after_run_ns, kThirtySecondsNs);
  EXPECT_EQ(periods.after_lease_ns, kThirtySecondsNs);
  EXPECT_EQ(periods.decoder_ns, kThirtySecondsNs);
}

}  // namespace
