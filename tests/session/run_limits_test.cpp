// SPDX-License-Identifier: GPL-2.0-or-later
// The limits of a whole session run and what a run that does not end well
// leaves behind: the byte budget, the prepare's deadline, the video closed
// after a timeout or a cancel, and the reuse test of the open video.
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

class RunLimits : public SessionTest {
 protected:
  // Polls until the server has seen more than `count` requests.
  bool WaitForRequests(int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.RequestCount() <= count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// A client that declares 8 MiB for a larger file without an index: the run
// reads the declared file whole to index it and reaches the run's 8 MiB
// before the end. The reader refuses the read that would pass it.
TEST_F(RunLimits, RunReachingEightMebibytesFailsWithReadLimit) {
  const std::string file = "h264_live_large.mkv";
  ServeMedia(file);
  ASSERT_GT(MediaSize(file), 8388608 + 65536);
  ASSERT_EQ(Start(Token(1), file, 2500, "", 8388608), "accepted\n");
  EXPECT_EQ(WaitResult(Token(1)), "failed\n");
  const nlohmann::json s = Stats(Token(1));
  EXPECT_EQ(s["failure"], "read_limit");
  EXPECT_EQ(s["phase"], "seek");
  EXPECT_LE(s["io_bytes"].get<int64_t>(), 8388608);
  EXPECT_GT(s["io_bytes"].get<int64_t>(), 8388608 - 262144);
  EXPECT_EQ(s["io_reads"].get<int64_t>(), server.RequestCount());
  EXPECT_EQ(server.TotalBytesSent(), s["io_bytes"].get<int64_t>());
}

// Every answer pauses 4 s in the middle of its body: each read completes (the
// pause is shorter than a read's 5 s without progress, which would fail the run
// with "range"), but the open's read and the index reads together pass the
// prepare's 10 s during the second index read.
TEST_F(RunLimits, PreparePastItsTenSecondsTimesOutInTheIndexPhase) {
  ServeMedia("h264_small.mkv");
  server.SetFault({testsupport::Fault::kStallMidBody, 4000, 0});
  ASSERT_EQ(Start(Token(1), "h264_small.mkv", 0, "", -1, "prepare"), "accepted\n");
  EXPECT_EQ(WaitResult(Token(1)), "timeout\n");
  const nlohmann::json s = Stats(Token(1));
  EXPECT_EQ(s["failure"], "timeout");
  EXPECT_EQ(s["phase"], "index");
  EXPECT_GE(s["elapsed_us"].get<int64_t>(), 10000000);
  EXPECT_LT(s["elapsed_us"].get<int64_t>(), 14000000);
}

// A warm run that stalls ends as a timeout or is cancelled: the video is
// closed, its lease answers "missing", and the next start opens it afresh.
class EndedRun : public RunLimits, public ::testing::WithParamInterface<bool> {};

TEST_P(EndedRun, NextStartIsColdWithANewGeneration) {
  const bool cancel = GetParam();
  const std::string r = ServeMedia("h264_small.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_small.mkv", 0).ok);
  const int64_t generation = Stats(Token(1))["generation"];

  const int requests = server.RequestCount();
  server.SetFault({testsupport::Fault::kStallBeforeHeaders, 8000, 0});
  ASSERT_EQ(Start(Token(2), "h264_small.mkv", 12000), "accepted\n");
  if (cancel) {
    ASSERT_TRUE(WaitForRequests(requests));
    EXPECT_EQ(Session("cancel/" + Token(2)), "cancelled\n");
  }
  EXPECT_EQ(WaitResult(Token(2)), cancel ? "cancelled\n" : "timeout\n");
  EXPECT_EQ(Stats(Token(2))["failure"], cancel ? "cancelled" : "timeout");
  server.SetFault({});
  EXPECT_EQ(Session("lease/" + r + "/" + std::to_string(generation)), "missing\n");

  const Preview p = Run(Token(3), "h264_small.mkv", 12000);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 12000);
  const nlohmann::json s = Stats(Token(3));
  EXPECT_EQ(s["warm"], false);
  EXPECT_GT(s["generation"].get<int64_t>(), generation);
}

INSTANTIATE_TEST_SUITE_P(Ending, EndedRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cancel" : "timeout"; });

// The open video is kept for the same resource id, url, container and size
// only: another port or another container opens it afresh.
TEST_F(RunLimits, WarmVideoIsNotReusedForAnotherPortOrContainer) {
  const std::string file = "h264_small.mkv";
  const std::string r = ServeMedia(file);
  testsupport::MediaServer other;
  other.Serve("/" + r, MediaPath(file));
  ASSERT_TRUE(Run(Token(1), file, 0).ok);
  int64_t generation = Stats(Token(1))["generation"];

  // The same video on another port.
  const std::string tail = "/" + r + "/matroska/2000/" + std::to_string(MediaSize(file));
  ASSERT_EQ(Session("start/" + Token(2) + "/" + std::to_string(other.port()) + tail), "accepted\n");
  const Preview p = ParsePreview(WaitResult(Token(2)));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 2000);
  nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], false);
  EXPECT_GT(s["generation"].get<int64_t>(), generation);
  EXPECT_EQ(s["io_reads"].get<int64_t>(), other.RequestCount());
  generation = s["generation"];

  // The same resource as another container: opened afresh with the MP4
  // demuxer, which does not take a Matroska file.
  ASSERT_EQ(Start(Token(3), file, 2000, "matroska"), "accepted\n");
  ASSERT_TRUE(ParsePreview(WaitResult(Token(3))).ok);
  generation = Stats(Token(3))["generation"];
  ASSERT_EQ(Start(Token(4), file, 2000, "mov"), "accepted\n");
  EXPECT_EQ(WaitResult(Token(4)), "failed\n");
  s = Stats(Token(4));
  EXPECT_EQ(s["warm"], false);
  EXPECT_EQ(s["phase"], "open");
  EXPECT_GT(s["generation"].get<int64_t>(), generation);
}

}  // namespace
}  // namespace sessiontest
