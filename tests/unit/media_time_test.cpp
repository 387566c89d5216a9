// SPDX-License-Identifier: GPL-2.0-or-later
// Requested times and stream timestamps: the values come from the file, so
// every result that does not fit a signed 64-bit value fails as "decode".
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>

#include "pipeline/media_time.h"
#include "pipeline/run_error.h"

namespace preview {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The value, or nullopt when the conversion raised DecodeError.
template <typename F>
std::optional<int64_t> Checked(F convert) {
  try {
    return convert();
  } catch (const preview::DecodeError&) {
    return std::nullopt;
  }
}

struct TimeCase {
  int64_t value;  // time_ms for SeekTimestamp, ts for StreamTimeMs
  AVRational time_base;
  int64_t start_ts;
  std::optional<int64_t> expected;  // nullopt: raises "decode"
};

TEST(MediaTime, SeekTimestampOfExtremeStreams) {
  const TimeCase cases[] = {
      {5000, {1, 1000}, 0, 5000},
      {5000, {1, 90000}, 900, 450900},
      {604800000, {1, INT_MAX}, 0, 604800LL * INT_MAX},
      {0, {1, 1000}, kMax, kMax},
      {1, {1, 1000}, kMax, std::nullopt},
      {604800000, {1, INT_MAX}, kMax - 1000, std::nullopt},
      {0, {1, 1000}, kMin + 1, kMin + 1},
      {0, {0, 1}, 0, std::nullopt},  // no usable time base
      {1000, {-1, 1000}, 0, std::nullopt},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(Checked([&] { return SeekTimestamp(c.value, c.time_base, c.start_ts); }), c.expected)
        << c.value << " ms at " << c.time_base.num << "/" << c.time_base.den << " from "
        << c.start_ts;
  }
}

TEST(MediaTime, StreamTimeOfExtremeTimestamps) {
  const TimeCase cases[] = {
      {5000, {1, 1000}, 1000, 4000},       {450900, {1, 90000}, 900, 5000},
      {0, {1, 1000}, 1000, -1000},  // before the start: the caller decides
      {kMax, {1, 1000}, 0, kMax},          {kMin + 5, {1, 1000}, 10, std::nullopt},
      {kMax, {1, 1000}, -1, std::nullopt}, {5, {1, 1000}, kMin + 1, std::nullopt},
      {kMax, {1000, 1}, 0, std::nullopt},  // fits in seconds, not in milliseconds
      {1000, {1, 0}, 0, std::nullopt},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(Checked([&] { return StreamTimeMs(c.value, c.start_ts, c.time_base); }), c.expected)
        << c.value << " at " << c.time_base.num << "/" << c.time_base.den << " from " << c.start_ts;
  }
}

}  // namespace
}  // namespace preview
