// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/run_stats.h"
#include "pipeline/steady_clock.h"
#include "session_engine/stats_report.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace preview {
namespace {

// Pins down the text of the statistics report and the way phase times are collected. Each report
// case pairs a filled-in record and an elapsed time with the exact JSON line expected, so key
// order, number format and the final newline all count. The timer tests then let scopes end
// normally or by an exception and compare the microseconds added to a field with the time slept.
struct ReportCase {
  const char* name;
  RunStats stats;
  int64_t elapsed_us;
  const char* expected;
};
void PrintTo(const ReportCase& c, std::ostream* os) {
  *os << c.name;
}

// Gives the numeric fields values that all differ, so two fields swapped in the report change the
// text. For example, seek_us 22 and packet_us 333 cannot trade places unnoticed.
RunStats Filled() {
  RunStats s;
  s.warm = true;
  s.decoder_warm = true;
  s.generation = 7;
  s.open_us = 1;
  s.seek_us = 22;
  s.packet_us = 333;
  s.decode_us = 4444;
  s.image_us = 55555;
  s.io_us = 666666;
  s.io_bytes = 8388608;
  s.io_reads = 512;
  s.index_entries = 31;
  s.actual_ms = 120040;
  s.candidates = 3;
  s.phase = phase::kImage;
  s.failure = failure::kNone;
  return s;
}

// Takes signed 64-bit values to both ends and sets a byte count too large for 32 bits, so
// narrowing or unsigned formatting would show. The fields left alone must print their defaults,
// such as -1 for actual_ms.
RunStats Extremes() {
  RunStats s;
  s.warm = true;
  s.generation = std::numeric_limits<int64_t>::max();
  s.open_us = std::numeric_limits<int64_t>::min();
  s.io_bytes = 1000000000000;
  s.candidates = -2;
  s.phase = phase::kPacket;
  s.failure = failure::kReadLimit;
  return s;
}

// A run that ended in the index phase: the later packet, decode and image times stay 0 and
// actual_ms stays -1, and the report still prints them rather than leaving keys out.
RunStats FailedPrepare() {
  RunStats s;
  s.generation = 2;
  s.seek_us = 10;
  s.index_entries = 0;
  s.phase = phase::kIndex;
  s.failure = failure::kTimeout;
  return s;
}

class StatsReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(StatsReportTest, MatchesByteForByte) {
  const ReportCase& c = GetParam();
  EXPECT_EQ(BuildStatsReport(c.stats, c.elapsed_us), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, StatsReportTest,
    ::testing::Values(
        ReportCase{"defaults", RunStats{}, 0,
                   "{\"warm\":false,\"decoder_warm\":false,\"generation\":0,\"elapsed_us\":0,"
                   "\"open_us\":0,\"seek_us\":0,\"packet_us\":0,\"decode_us\":0,\"image_us\":0,"
                   "\"io_us\":0,\"io_bytes\":0,\"io_reads\":0,\"index_entries\":0,"
                   "\"actual_ms\":-1,\"candidates\":0,\"phase\":\"open\",\"failure\":\"none\"}\n"},
        ReportCase{"filled", Filled(), 1234567,
                   "{\"warm\":true,\"decoder_warm\":true,\"generation\":7,\"elapsed_us\":1234567,"
                   "\"open_us\":1,\"seek_us\":22,\"packet_us\":333,\"decode_us\":4444,"
                   "\"image_us\":55555,\"io_us\":666666,\"io_bytes\":8388608,\"io_reads\":512,"
                   "\"index_entries\":31,\"actual_ms\":120040,\"candidates\":3,"
                   "\"phase\":\"image\",\"failure\":\"none\"}\n"},
        ReportCase{"failed_prepare", FailedPrepare(), 10000042,
                   "{\"warm\":false,\"decoder_warm\":false,\"generation\":2,"
                   "\"elapsed_us\":10000042,\"open_us\":0,\"seek_us\":10,\"packet_us\":0,"
                   "\"decode_us\":0,\"image_us\":0,\"io_us\":0,\"io_bytes\":0,\"io_reads\":0,"
                   "\"index_entries\":0,\"actual_ms\":-1,\"candidates\":0,"
                   "\"phase\":\"index\",\"failure\":\"timeout\"}\n"},
        ReportCase{"extremes", Extremes(), -5,
                   "{\"warm\":true,\"decoder_warm\":false,\"generation\":9223372036854775807,"
                   "\"elapsed_us\":-5,\"open_us\":-9223372036854775808,\"seek_us\":0,"
                   "\"packet_us\":0,\"decode_us\":0,\"image_us\":0,\"io_us\":0,"
                   "\"io_bytes\":1000000000000,\"io_reads\":0,\"index_entries\":0,"
                   "\"actual_ms\":-1,\"candidates\":-2,\"phase\":\"packet\","
                   "\"failure\":\"read_limit\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhaseTimerTest, AddsElapsedMicrosecondsWhenScopeEnds) {
  // Starting at 5 instead of 0 tells adding from overwriting: the final value must be 5 plus the
  // elapsed time.
  int64_t field = 5;
  const int64_t before = SteadyNowNs();
  {
    PhaseTimer timer(&field);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(field, 5) << "nothing is added before the scope ends";
  }
  const int64_t after = SteadyNowNs();
  // sleep_for blocks for at least the time asked, so 3 ms gives a lower bound of 3000 microseconds
  // however busy the machine is.
  EXPECT_GE(field - 5, 3000);
  // The outer readings enclose the timer's whole life. Integer division drops the remainder, so an
  // outer span of 3200900 ns allows at most 3200 microseconds.
  EXPECT_LE(field - 5, (after - before) / 1000) << "microseconds, at most the time that passed";
  const int64_t after_first = field;
  {
    PhaseTimer timer(&field);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(field - after_first, 1000) << "a second scope adds to the first";
  // Without a field nothing is timed and nothing is written.
  { PhaseTimer timer(nullptr); }
}

// The exception unwinds the inner block, and the timer's destructor adds the time on the way out.
// The field is declared outside that block, so it outlives the timer and can be read after the
// throw is caught.
TEST(PhaseTimerTest, AddsTimeWhenAnErrorPassesThrough) {
  int64_t field = 0;
  EXPECT_THROW(
      {
        PhaseTimer timer(&field);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw std::runtime_error("decode");
      },
      std::runtime_error);
  EXPECT_GE(field, 2000);
}

}  // namespace
}  // namespace preview
