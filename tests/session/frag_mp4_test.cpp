// SPDX-License-Identifier: GPL-2.0-or-later
// Warm previews of fragmented MP4: after a first preview, later ones on the
// same open video show the key frame at or before the requested time and
// report that frame's time.
#include "tests/media/media_catalog.h"
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

class FragmentedMp4 : public SessionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FragmentedMp4, WarmPreviewsShowAndReportTheKeyFrameAtOrBefore) {
  const char* name = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(name);
  ASSERT_NE(file, nullptr);
  ServeMedia(name);
  int token = 1;
  // Forward, backward, across many fragments and back to the start.
  for (const int64_t time_ms : {5000, 19900, 17000, 9999, 0, 12000, 19960, 2500}) {
    SCOPED_TRACE(time_ms);
    const int64_t expected_ms = testmedia::KeyFrameAtOrBefore(*file, time_ms);
    const Preview p = Run(Token(token), name, time_ms);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ms, expected_ms);
    EXPECT_EQ(testmedia::SegmentFromJpegLuma(p.mean_luma), expected_ms / testmedia::kSegmentMs);
    const nlohmann::json s = Stats(Token(token));
    EXPECT_EQ(s["warm"], token > 1);
    EXPECT_EQ(s["actual_ms"], p.ms);
    ++token;
  }
}

// The last fragment read on the first preview, then a preview near the start,
// then the last fragment again while the fragments between are still unread.
TEST_P(FragmentedMp4, LastFragmentAgainAfterTheStartShowsItsKeyFrame) {
  const char* name = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(name);
  ASSERT_NE(file, nullptr);
  ServeMedia(name);
  int token = 1;
  for (const int64_t time_ms : {19000, 1000, 19000, 500, 18000}) {
    SCOPED_TRACE(time_ms);
    const int64_t expected_ms = testmedia::KeyFrameAtOrBefore(*file, time_ms);
    const Preview p = Run(Token(token++), name, time_ms);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ms, expected_ms);
    EXPECT_EQ(testmedia::SegmentFromJpegLuma(p.mean_luma), expected_ms / testmedia::kSegmentMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, FragmentedMp4,
                         ::testing::Values("h264_frag_sidx.mp4", "h264_frag_bare.mp4"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace sessiontest
