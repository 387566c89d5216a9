// SPDX-License-Identifier: GPL-2.0-or-later
// Previews of fragmented MP4, with and without a global sidx and an audio
// track: cold and warm, they show the key frame at or before the requested
// time that the index names, report that frame's time, and read little more
// than its fragment.
#include <map>
#include <string>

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

// Cold previews, each on a newly opened video, where the fragment of the key
// frame and the one before it were not read yet: with a global sidx they read
// the header, the index and the key frame's fragment.
TEST_P(FragmentedMp4, ColdPreviewsShowTheKeyFrameTheIndexNames) {
  const char* name = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(name);
  ASSERT_NE(file, nullptr);
  const std::map<int64_t, int64_t> key_frames = KeyFrameSizes(MediaPath(name));
  const std::string id = ServeMedia(name);
  int token = 1;
  for (const int64_t time_ms : {10177, 19960, 4100}) {
    SCOPED_TRACE(time_ms);
    const int64_t expected_ms = testmedia::KeyFrameAtOrBefore(*file, time_ms);
    ASSERT_EQ(key_frames.count(expected_ms), 1u);
    const Preview p = Run(Token(token), name, time_ms);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ms, expected_ms);
    EXPECT_EQ(testmedia::SegmentFromJpegLuma(p.mean_luma), expected_ms / testmedia::kSegmentMs);
    const nlohmann::json s = Stats(Token(token++));
    EXPECT_EQ(s["warm"], false);
    if (std::string(name).find("sidx") != std::string::npos) {
      EXPECT_LE(s["io_bytes"].get<int64_t>(), key_frames.at(expected_ms) * 3 / 2 + 131072);
    }
    EXPECT_EQ(Session("close/" + id), "closing\n");
  }
}

// Warm previews read their key frame and at most 64 KiB beside it: the other
// tracks' samples are not indexed, so the reader's buffer is not grown to
// span them.
TEST_P(FragmentedMp4, WarmPreviewsReadTheKeyFrameAndLittleMore) {
  const char* name = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(name);
  ASSERT_NE(file, nullptr);
  const std::map<int64_t, int64_t> key_frames = KeyFrameSizes(MediaPath(name));
  ServeMedia(name);
  int token = 1;
  ASSERT_TRUE(Run(Token(token++), name, 1000).ok);
  for (const int64_t time_ms : {19960, 9999, 12000, 2500, 17000}) {
    SCOPED_TRACE(time_ms);
    const int64_t expected_ms = testmedia::KeyFrameAtOrBefore(*file, time_ms);
    ASSERT_EQ(key_frames.count(expected_ms), 1u);
    const Preview p = Run(Token(token), name, time_ms);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ms, expected_ms);
    const nlohmann::json s = Stats(Token(token++));
    EXPECT_EQ(s["warm"], true);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), key_frames.at(expected_ms) + 65536)
        << "key frame " << key_frames.at(expected_ms) << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Media, FragmentedMp4,
                         ::testing::Values("h264_frag_sidx.mp4", "h264_frag_bare.mp4",
                                           "h264_frag_sidx_audio.mp4", "h264_frag_audio.mp4"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace sessiontest
