// SPDX-License-Identifier: GPL-2.0-or-later
// The 30-second windows of warm media, in real time: the worker closes the
// video and frees the decoder by itself, without any command.
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

using std::chrono::seconds;

TEST_F(SessionTest, UnleasedVideoIsClosedAfterThirtySeconds) {
  const std::string r = ServeMedia("h264_small.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_small.mkv", 0).ok);
  const int64_t generation = Stats(Token(1))["generation"];
  std::this_thread::sleep_for(seconds(31));
  EXPECT_EQ(Session("lease/" + r + "/" + std::to_string(generation)), "missing\n");
  ASSERT_TRUE(Run(Token(2), "h264_small.mkv", 0).ok);
  EXPECT_EQ(Stats(Token(2))["warm"], false);
}

TEST_F(SessionTest, DecoderIsStillWarmTwentySecondsAfterAStart) {
  ServeMedia("h264_small.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_small.mkv", 0).ok);
  std::this_thread::sleep_for(seconds(20));
  // A prepare reports the state of the kept video without touching the decoder.
  ASSERT_EQ(Session("release/" + Token(1)), "released\n");
  ASSERT_EQ(Start(Token(2), "h264_small.mkv", 0, "", -1, "prepare"), "accepted\n");
  ASSERT_EQ(WaitResult(Token(2)), "prepared\n");
  const nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], true);
  EXPECT_EQ(s["decoder_warm"], true);
}

TEST_F(SessionTest, LeaseKeepsTheVideoButTheDecoderIsFreedAfterThirtySeconds) {
  const std::string r = ServeMedia("h264_small.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_small.mkv", 0).ok);
  const int64_t generation = Stats(Token(1))["generation"];
  std::this_thread::sleep_for(seconds(20));
  EXPECT_EQ(Session("lease/" + r + "/" + std::to_string(generation)), "retained\n");
  std::this_thread::sleep_for(seconds(12));
  ASSERT_TRUE(Run(Token(2), "h264_small.mkv", 6000).ok);
  const nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], true);
  EXPECT_EQ(s["decoder_warm"], false);
  EXPECT_EQ(s["generation"], generation);
}

}  // namespace
}  // namespace sessiontest
