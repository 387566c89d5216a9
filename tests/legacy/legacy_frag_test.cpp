// SPDX-License-Identifier: GPL-2.0-or-later
// Protocol-1 times of fragmented MP4: FFmpeg learns such a stream's start
// time only from the first packet it reads, which after the seek is the shown
// key frame itself. The time reported must still count from the stream start,
// as protocol 2 reports it on the same file, and the key frame must be the one
// at or before the time, also when the file has an audio track and a sidx.
#include "tests/media/media_catalog.h"
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

struct FragCase {
  const char* file;
  int64_t time_ms;
};

class LegacyFragmentedMp4 : public SessionTest, public ::testing::WithParamInterface<FragCase> {};

TEST_P(LegacyFragmentedMp4, ReportsTheKeyFrameTimeLikeProtocol2) {
  const FragCase& c = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(c.file);
  ASSERT_NE(file, nullptr);
  const std::string id = ServeMedia(c.file);
  const int64_t expected_ms = testmedia::KeyFrameAtOrBefore(*file, c.time_ms);

  ASSERT_EQ(Command("start/" + Token(1) + "/" + std::to_string(server.port()) + "/" + id + "/mov/" +
                    std::to_string(c.time_ms)),
            "accepted\n");
  const Preview legacy = ParsePreview(WaitResult(Token(1), "result/"));
  ASSERT_TRUE(legacy.ok);
  EXPECT_EQ(legacy.ms, expected_ms);
  EXPECT_EQ(testmedia::SegmentFromJpegLuma(legacy.mean_luma), expected_ms / testmedia::kSegmentMs);
  EXPECT_EQ(Command("release/" + Token(1)), "released\n");

  const Preview session = Run(Token(2), c.file, c.time_ms);
  ASSERT_TRUE(session.ok);
  EXPECT_EQ(session.ms, legacy.ms);
}

INSTANTIATE_TEST_SUITE_P(Media, LegacyFragmentedMp4,
                         ::testing::Values(FragCase{"h264_frag_sidx.mp4", 5000},
                                           FragCase{"h264_frag_sidx.mp4", 19960},
                                           FragCase{"h264_frag_bare.mp4", 9000},
                                           FragCase{"h264_frag_sidx_audio.mp4", 10177},
                                           FragCase{"h264_frag_sidx_audio.mp4", 19960},
                                           FragCase{"h264_frag_audio.mp4", 9000}),
                         [](const auto& info) {
                           return CaseName(info.param.file, info.param.time_ms);
                         });

}  // namespace
}  // namespace sessiontest
