// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace preview {

// Steady-clock time in signed 64-bit nanoseconds: every deadline and duration
// of the add-on (and of its tools) is measured with it.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The steady-clock time point of a SteadyNowNs value, for timed waits.
inline std::chrono::steady_clock::time_point SteadyTimePoint(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// A deadline that is never reached.
inline constexpr int64_t kNeverNs = std::numeric_limits<int64_t>::max();

}  // namespace preview
