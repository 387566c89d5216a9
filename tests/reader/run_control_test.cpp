// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/run_control.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>

namespace preview {
namespace {

// Checks when a run has to stop: once its cancel flag is set or its deadline is reached, whichever
// comes first. A table of cases builds a fresh control for each row and asks both the condition
// itself and the callback form, which must agree. Further tests change flag and deadline on a live
// control, and tie the deadline's clock to the system's monotonic clock.
constexpr int64_t kHourNs = 3600'000'000'000;

struct StopCase {
  const char* name;
  bool cancel;
  int64_t deadline_from_now_ns;  // ignored when never is set
  bool never;
  bool expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the struct's raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopConditionTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopConditionTest, HoldsOnCancelOrReachedDeadline) {
  const StopCase& c = GetParam();
  std::atomic<bool> cancel{c.cancel};
  // An offset of 0 makes the deadline the current reading. The check may read the very same
  // nanosecond, so a deadline equal to now has to count as reached.
  RunControl control{cancel, c.never ? kNeverNs : SteadyNowNs() + c.deadline_from_now_ns};
  EXPECT_EQ(control.StopConditionHolds(), c.expected);
  EXPECT_EQ(InterruptCheck(&control), c.expected ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopConditionTest,
                         ::testing::Values(StopCase{"running", false, kHourNs, false, false},
                                           StopCase{"never_ending", false, 0, true, false},
                                           StopCase{"cancelled", true, kHourNs, false, true},
                                           StopCase{"cancelled_never_ending", true, 0, true, true},
                                           StopCase{"deadline_reached_now", false, 0, false, true},
                                           StopCase{"deadline_passed", false, -1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunControlTest, SeesFlagAndDeadlineChangedAfterCreation) {
  std::atomic<bool> cancel{false};
  RunControl control{cancel, kNeverNs};
  EXPECT_EQ(InterruptCheck(&control), 0);
  cancel.store(true, std::memory_order_release);
  EXPECT_EQ(InterruptCheck(&control), 1);
  // Clearing the flag leaves the past deadline as the only reason for the next 1.
  cancel.store(false, std::memory_order_release);
  control.deadline = SteadyNowNs() - 1;
  EXPECT_EQ(InterruptCheck(&control), 1);
}

// Deadlines are SteadyNowNs values: nanoseconds of the monotonic clock that
// timed waits (SteadyTimePoint) also use.
TEST(RunControlTest, SteadyClockIsTheMonotonicClockInNanoseconds) {
  const auto before = std::chrono::steady_clock::now();
  const int64_t now = SteadyNowNs();
  const auto after = std::chrono::steady_clock::now();
  // The readings before and after enclose now, so a different epoch or unit would break one of the
  // bounds.
  EXPECT_GE(SteadyTimePoint(now), before);
  EXPECT_LE(SteadyTimePoint(now), after);
  timespec monotonic{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &monotonic), 0);
  const int64_t monotonic_ns = monotonic.tv_sec * int64_t{1000000000} + monotonic.tv_nsec;
  EXPECT_GE(monotonic_ns, now);
  // This reading is taken after now, so the difference cannot be negative; the second of slack
  // allows for scheduling delays between the two.
  EXPECT_LT(monotonic_ns - now, int64_t{1000000000}) << "not the monotonic clock";
}

}  // namespace
}  // namespace preview
