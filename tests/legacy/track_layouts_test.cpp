// SPDX-License-Identifier: GPL-2.0-or-later
// Track layouts of real libraries, in both protocols: more tracks than the
// eight a preview once allowed (a disc remux shape: video first, three audio
// and ten subtitle tracks, Cues; a Matroska file whose video is the tenth
// track; an MP4 with nine audio tracks and the video as the tenth), and an MP4
// whose sample descriptions come after some of the other sample tables. Each
// previews its key frame at or before the time; a session preview reads about
// as much as on a file with a single track.
#include <map>
#include <string>

#include "tests/media/media_catalog.h"
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

struct LayoutCase {
  const char* file;
  int64_t time_ms;
};

class TrackLayouts : public SessionTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TrackLayouts, BothProtocolsShowTheKeyFrameAtOrBefore) {
  const LayoutCase& c = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(c.file);
  ASSERT_NE(file, nullptr);
  const std::map<int64_t, int64_t> key_frames = KeyFrameSizes(MediaPath(c.file));
  const int64_t expected_ms = testmedia::KeyFrameAtOrBefore(*file, c.time_ms);
  ASSERT_EQ(key_frames.count(expected_ms), 1u);
  const int64_t packet = key_frames.at(expected_ms);
  const bool matroska = std::string(file->container) == "matroska";
  const std::string id = ServeMedia(c.file);

  // Session: cold (Matroska: header and index within 128 KiB), then warm
  // after a preview elsewhere in the file.
  const int64_t elsewhere = c.time_ms >= 2000 ? 0 : file->duration_ms - 1;
  const struct {
    int token;
    int64_t time_ms;
    int64_t limit;  // 0: no byte bound
  } runs[] = {{1, c.time_ms, matroska ? packet * 3 / 2 + 131072 : 0},
              {2, elsewhere, 0},
              {3, c.time_ms, packet * 3 / 2 + 65536}};
  for (const auto& run : runs) {
    SCOPED_TRACE("session run " + std::to_string(run.token));
    const Preview p = Run(Token(run.token), c.file, run.time_ms);
    ASSERT_TRUE(p.ok);
    const int64_t want_ms = testmedia::KeyFrameAtOrBefore(*file, run.time_ms);
    EXPECT_EQ(p.ms, want_ms);
    EXPECT_EQ(testmedia::SegmentFromJpegLuma(p.mean_luma), want_ms / testmedia::kSegmentMs);
    const nlohmann::json s = Stats(Token(run.token));
    if (run.limit > 0) {
      EXPECT_LE(s["io_bytes"].get<int64_t>(), run.limit) << "key frame " << packet << " bytes";
    }
  }

  // Protocol 1.
  ASSERT_EQ(Command("start/" + Token(4) + "/" + std::to_string(server.port()) + "/" + id + "/" +
                    file->container + "/" + std::to_string(c.time_ms)),
            "accepted\n");
  const Preview legacy = ParsePreview(WaitResult(Token(4), "result/"));
  ASSERT_TRUE(legacy.ok);
  EXPECT_EQ(legacy.ms, expected_ms);
  EXPECT_EQ(testmedia::SegmentFromJpegLuma(legacy.mean_luma), expected_ms / testmedia::kSegmentMs);
  EXPECT_EQ(Command("release/" + Token(4)), "released\n");
}

INSTANTIATE_TEST_SUITE_P(
    Media, TrackLayouts,
    ::testing::Values(LayoutCase{"remux_many_tracks.mkv", 9500},
                      LayoutCase{"remux_many_tracks.mkv", 19960},
                      LayoutCase{"video_tenth.mkv", 9500}, LayoutCase{"video_tenth.mkv", 1000},
                      LayoutCase{"h264_10tracks.mp4", 9500}, LayoutCase{"h264_10tracks.mp4", 19960},
                      LayoutCase{"h264_stsd_late.mp4", 9500},
                      LayoutCase{"h264_stsd_late.mp4", 19960}),
    [](const auto& info) { return CaseName(info.param.file, info.param.time_ms); });

}  // namespace
}  // namespace sessiontest
