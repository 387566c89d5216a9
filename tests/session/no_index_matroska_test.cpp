// SPDX-License-Identifier: GPL-2.0-or-later
// Matroska files without a usable index (no Cues, or a single cue point, which
// FFmpeg ignores). One that fits in a run's 8 MiB is read whole on its first
// run, which indexes every key frame: starts and prepares succeed, and later
// runs on the open video go straight to their key frame. (A larger one fails
// at once, before its clusters are read: seek_index_test.cpp.)
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

class NoIndexMatroska : public SessionTest {
 protected:
  std::string LegacyStart(const std::string& token, const std::string& name, int64_t time_ms) {
    return Command("start/" + token + "/" + std::to_string(server.port()) + "/" + ResourceId(name) +
                   "/matroska/" + std::to_string(time_ms));
  }
};

struct ShortCase {
  const char* file;
  int64_t time_ms;
  int64_t expected_ms;  // the key frame at or before time_ms
  int64_t key_frames;   // in the whole file
};

class ShortWithoutIndex : public NoIndexMatroska,
                          public ::testing::WithParamInterface<ShortCase> {};

// Cold start, then a warm start elsewhere; protocol 1 on the same file.
TEST_P(ShortWithoutIndex, PreviewsCold) {
  const ShortCase& c = GetParam();
  ServeMedia(c.file);
  const int64_t size = MediaSize(c.file);
  ASSERT_LE(size, 8388608);

  const Preview cold = Run(Token(1), c.file, c.time_ms);
  ASSERT_TRUE(cold.ok);
  EXPECT_EQ(cold.ms, c.expected_ms);
  nlohmann::json s = Stats(Token(1));
  EXPECT_EQ(s["warm"], false);
  EXPECT_EQ(s["index_entries"], c.key_frames);
  EXPECT_GE(s["io_bytes"].get<int64_t>(), size / 2) << s.dump();  // read whole

  const int64_t bytes_before = server.TotalBytesSent();
  const Preview warm = Run(Token(2), c.file, 0);
  ASSERT_TRUE(warm.ok);
  EXPECT_EQ(warm.ms, 0);
  s = Stats(Token(2));
  EXPECT_EQ(s["warm"], true);
  EXPECT_LT(server.TotalBytesSent() - bytes_before, size / 2) << s.dump();
  EXPECT_EQ(Session("release/" + Token(2)), "released\n");

  ASSERT_EQ(LegacyStart(Token(3), c.file, c.time_ms), "accepted\n");
  const Preview legacy = ParsePreview(WaitResult(Token(3), "result/"));
  ASSERT_TRUE(legacy.ok);
  EXPECT_EQ(legacy.ms, c.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(Media, ShortWithoutIndex,
                         ::testing::Values(ShortCase{"h264_one_cue.mkv", 2500, 0, 1},
                                           ShortCase{"h264_live.mkv", 5000, 4000, 5},
                                           ShortCase{"h264_live.mkv", 9999, 8000, 5}),
                         [](const auto& info) {
                           return CaseName(info.param.file, info.param.time_ms);
                         });

// A client that prepares first: "prepared" with every key frame indexed, and
// the start after it is warm and reads only its key frame's cluster.
TEST_F(NoIndexMatroska, PrepareReadsTheShortFileAndTheStartIsWarm) {
  const std::string file = "h264_live.mkv";
  ServeMedia(file);
  ASSERT_EQ(Start(Token(1), file, 0, "", -1, "prepare"), "accepted\n");
  ASSERT_EQ(WaitResult(Token(1)), "prepared\n");
  EXPECT_EQ(Stats(Token(1))["index_entries"], 5);
  const int64_t bytes_before = server.TotalBytesSent();
  const Preview p = Run(Token(2), file, 7000);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 6000);
  const nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], true);
  EXPECT_EQ(s["candidates"], 1);
  EXPECT_LT(server.TotalBytesSent() - bytes_before, MediaSize(file) / 2) << s.dump();
}

}  // namespace
}  // namespace sessiontest
