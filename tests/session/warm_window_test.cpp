// SPDX-License-Identifier: GPL-2.0-or-later
// The windows of warm media, end to end: the worker closes the video and frees
// the decoder by itself, without any command. Built against an add-on whose
// periods are VELMORIN_WARM_PERIOD_MS long (a test-only build with short
// periods; in real time, one case against the add-on itself).
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPeriod(VELMORIN_WARM_PERIOD_MS);
constexpr milliseconds kHalf = kPeriod / 2;
// Past the end of a period: the worker has acted (it checks its deadlines
// before it takes a new request, and a lease is refused once the deadline has
// passed, whether or not the worker has woken).
constexpr milliseconds kPast(1000);

class WarmWindow : public SessionTest {
 protected:
  // look_halfway: also checks, with a prepare halfway through the period, that the
  // decoder is still warm then (the prepare keeps the video too, so the lease's
  // own effect is then not seen).
  void LeaseKeepsTheVideoButNotTheDecoder(bool look_halfway);
};

#ifndef VELMORIN_WARM_REALTIME
TEST_F(WarmWindow, UnleasedVideoIsClosedAfterItsPeriod) {
  const std::string r = ServeMedia("h264_small.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_small.mkv", 0).ok);
  const int64_t generation = Stats(Token(1))["generation"];
  std::this_thread::sleep_for(kPeriod + kPast);
  EXPECT_EQ(Session("lease/" + r + "/" + std::to_string(generation)), "missing\n");
  ASSERT_TRUE(Run(Token(2), "h264_small.mkv", 0).ok);
  EXPECT_EQ(Stats(Token(2))["warm"], false);
  EXPECT_GT(Stats(Token(2))["generation"].get<int64_t>(), generation);
}

TEST_F(WarmWindow, DecoderIsStillWarmHalfwayThroughItsPeriod) {
  ServeMedia("h264_small.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_small.mkv", 0).ok);
  std::this_thread::sleep_for(kHalf);
  // A prepare reports the state of the kept video without touching the decoder.
  ASSERT_EQ(Session("release/" + Token(1)), "released\n");
  ASSERT_EQ(Start(Token(2), "h264_small.mkv", 0, "", -1, "prepare"), "accepted\n");
  ASSERT_EQ(WaitResult(Token(2)), "prepared\n");
  const nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], true);
  EXPECT_EQ(s["decoder_warm"], true);
}

TEST_F(WarmWindow, LeaseKeepsTheVideoButTheDecoderIsFreedAfterItsPeriod) {
  LeaseKeepsTheVideoButNotTheDecoder(false);
}
#else
// The shipped add-on's own decoder period, from both sides in one run (its
// table is pinned by session_addon_settings_test).
TEST_F(WarmWindow, InRealTimeTheDecoderIsWarmHalfwayAndFreedAfterThirtySeconds) {
  LeaseKeepsTheVideoButNotTheDecoder(true);
}
#endif

void WarmWindow::LeaseKeepsTheVideoButNotTheDecoder(bool look_halfway) {
  const std::string r = ServeMedia("h264_small.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_small.mkv", 0).ok);
  const int64_t generation = Stats(Token(1))["generation"];
  std::this_thread::sleep_for(kHalf);
  if (look_halfway) {
    ASSERT_EQ(Session("release/" + Token(1)), "released\n");
    ASSERT_EQ(Start(Token(3), "h264_small.mkv", 0, "", -1, "prepare"), "accepted\n");
    ASSERT_EQ(WaitResult(Token(3)), "prepared\n");
    const nlohmann::json halfway = Stats(Token(3));
    EXPECT_EQ(halfway["warm"], true);
    EXPECT_EQ(halfway["decoder_warm"], true);
  }
  // The lease keeps the video for a whole period from now.
  EXPECT_EQ(Session("lease/" + r + "/" + std::to_string(generation)), "retained\n");
  std::this_thread::sleep_for(kHalf + kPast);
  ASSERT_TRUE(Run(Token(2), "h264_small.mkv", 6000).ok);
  const nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], true);
  EXPECT_EQ(s["decoder_warm"], false);
  EXPECT_EQ(s["generation"], generation);
}

}  // namespace
}  // namespace sessiontest
