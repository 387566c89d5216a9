// SPDX-License-Identifier: GPL-2.0-or-later
// The log route on its own: FFmpeg's pieces become whole lines per thread,
// at debug level, bounded to FFmpeg's "info" level, repeats folded; nothing
// reaches the sink once the route has ended.
#include "pipeline/log_route.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using preview::LogLevel;

// What the sink received; the sink is a plain function, so the record is too.
struct Received {
  // Guards lines, since the sink can be called from several logging threads at once.
  std::mutex mutex;
  std::vector<std::pair<LogLevel, std::string>> lines;
};

Received& Record() {
  static Received received;
  return received;
}

// The text is copied into a std::string under the lock, so the record does not depend on how long
// the message pointer stays valid.
void Sink(LogLevel level, const char* message) {
  std::lock_guard<std::mutex> lock(Record().mutex);
  Record().lines.emplace_back(level, message);
}

// Leaves the record empty, so a later call returns only what arrived in between.
std::vector<std::pair<LogLevel, std::string>> TakeLines() {
  std::lock_guard<std::mutex> lock(Record().mutex);
  return std::exchange(Record().lines, {});
}

class LogRouteTest : public ::testing::Test {
 protected:
  // The record outlives each test, so lines left by an earlier one are discarded first.
  void SetUp() override { TakeLines(); }
};

TEST_F(LogRouteTest, FfmpegPiecesBecomeOneDebugLineAndVerboseLevelsAreDropped) {
  {
    preview::LogRoute route(Sink);
    // Without a newline this is only the start of a line. The next call completes it, and the
    // prefix appears once for both pieces.
    av_log(nullptr, AV_LOG_ERROR, "Stream #%d: ", 0);
    av_log(nullptr, AV_LOG_ERROR, "Video, %s\n", "h264");
    av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
    av_log(nullptr, AV_LOG_DEBUG, "debug\n");
    av_log(nullptr, AV_LOG_TRACE, "trace\n");
    av_log(nullptr, AV_LOG_INFO, "info\n");
    // Our own line needs no newline, keeps its level and gets no prefix.
    preview::LogLine(LogLevel::kError, "run %s after %d ms", "failed", 12);
  }
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::kDebug, "FFmpeg: Stream #0: Video, h264"},
      {LogLevel::kDebug, "FFmpeg: info"},
      {LogLevel::kError, "run failed after 12 ms"},
  };
  EXPECT_EQ(TakeLines(), expected);
}

TEST_F(LogRouteTest, RepeatedLinesAreFoldedIntoACount) {
  preview::LogRoute route(Sink);
  // The first of the 500 is passed on as it is and the other 499 become the count, which must come
  // before the different line that ends the series.
  for (int i = 0; i < 500; ++i) av_log(nullptr, AV_LOG_ERROR, "Invalid NAL unit size\n");
  av_log(nullptr, AV_LOG_ERROR, "another\n");
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::kDebug, "FFmpeg: Invalid NAL unit size"},
      {LogLevel::kDebug, "FFmpeg: last message repeated 499 times"},
      {LogLevel::kDebug, "FFmpeg: another"},
  };
  EXPECT_EQ(TakeLines(), expected);
}

// Threads writing lines in pieces at once: every line arrives whole.
TEST_F(LogRouteTest, LinesOfConcurrentThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    preview::LogRoute route(Sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          av_log(nullptr, AV_LOG_WARNING, "thread %d ", t);
          av_log(nullptr, AV_LOG_WARNING, "line %d\n", i);
        }
      });
    }
    // The threads must finish while the route still lives, or their remaining lines would miss the
    // sink.
    for (auto& thread : threads) thread.join();
  }
  const auto lines = TakeLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Holds the line number due next from each thread. Threads may interleave in any order, but each
  // one's own lines must arrive as 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  for (const auto& [level, text] : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "FFmpeg: thread %d line %d", &t, &i), 2) << text;
    // Checked with ASSERT because t is used as an index into next just below.
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    EXPECT_EQ(i, next[t]++) << text;
    EXPECT_EQ(level, LogLevel::kDebug);
  }
}

TEST_F(LogRouteTest, NothingReachesTheSinkAfterTheLastRouteEnds) {
  {
    preview::LogRoute outer(Sink);
    {
      // With two routes alive a message must still arrive once, and ending the inner one must
      // leave the outer one delivering.
      preview::LogRoute inner(Sink);
      av_log(nullptr, AV_LOG_ERROR, "while two\n");
    }
    av_log(nullptr, AV_LOG_ERROR, "while one\n");
  }
  preview::LogLine(LogLevel::kError, "after");
  av_log(nullptr, AV_LOG_ERROR, "after the route (FFmpeg's default output)\n");
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::kDebug, "FFmpeg: while two"},
      {LogLevel::kDebug, "FFmpeg: while one"},
  };
  EXPECT_EQ(TakeLines(), expected);
}

}  // namespace
