// SPDX-License-Identifier: GPL-2.0-or-later
// What a session run reads to find its key frame: a Matroska file without an
// index fails before any cluster is read, and previews anywhere in an indexed
// file, after its last index entry too, read the key frame and little more.
#include <cstdio>
#include <map>

#include "tests/media/media_catalog.h"
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

class SeekIndexTest : public SessionTest {};

// Written live: no Cues, so no index, and larger than a run's 8 MiB. The run
// fails in its seek step, having read the header block and nothing of the
// clusters (FFmpeg's own seek would read every cluster, up to the 8 MiB
// budget). Every start and prepare does so again, as a failed run closes the
// media.
TEST_F(SeekIndexTest, MatroskaWithoutIndexFailsBeforeReadingClusters) {
  const std::string file = "h264_live_large.mkv";
  ServeMedia(file);
  ASSERT_GT(MediaSize(file), 8388608);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(Start(Token(i), file, 5000), "accepted\n");
    EXPECT_EQ(WaitResult(Token(i)), "failed\n");
    const nlohmann::json s = Stats(Token(i));
    EXPECT_EQ(s["phase"], "seek");
    EXPECT_EQ(s["failure"], "decode");
    EXPECT_EQ(s["warm"], false);
    EXPECT_EQ(s["index_entries"], 0);
    EXPECT_EQ(s["candidates"], 0);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), 65536) << s.dump();
    EXPECT_LE(s["io_reads"].get<int64_t>(), 2) << s.dump();
  }
  EXPECT_EQ(Session("release/" + Token(2)), "released\n");
  ASSERT_EQ(Start(Token(3), file, 0, "", -1, "prepare"), "accepted\n");
  EXPECT_EQ(WaitResult(Token(3)), "failed\n");
  const nlohmann::json s = Stats(Token(3));
  EXPECT_EQ(s["phase"], "index");
  EXPECT_EQ(s["failure"], "decode");
  EXPECT_LE(s["io_bytes"].get<int64_t>(), 65536) << s.dump();
}

// Fragmented MP4 with a global sidx: each cold preview reads the header, the
// sidx and the fragment of its key frame.
TEST_F(SeekIndexTest, FragmentedMp4WithSidxReadsOneFragment) {
  const std::string file = "h264_frag_sidx.mp4";
  const std::map<int64_t, int64_t> key_frames = KeyFrameSizes(MediaPath(file));
  const std::string id = ServeMedia(file);
  int token = 1;
  for (const int64_t time_ms : {5000, 19960}) {
    SCOPED_TRACE(time_ms);
    const int64_t expected_ms = time_ms / 2000 * 2000;
    ASSERT_EQ(key_frames.count(expected_ms), 1u);
    const Preview p = Run(Token(token), file, time_ms);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ms, expected_ms);
    EXPECT_EQ(testmedia::SegmentFromJpegLuma(p.mean_luma), expected_ms / testmedia::kSegmentMs);
    const nlohmann::json s = Stats(Token(token++));
    EXPECT_EQ(s["warm"], false);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), key_frames.at(expected_ms) * 3 / 2 + 131072);
    EXPECT_EQ(Session("close/" + id), "closing\n");
  }
}

struct BytesCase {
  const char* file;
  int64_t time_ms;  // in the last group of pictures unless noted
};

class SeekBytes : public SeekIndexTest, public ::testing::WithParamInterface<BytesCase> {};

// The shown key frame is the one at or before the time (its picture and its
// reported time agree), the index count is that of the file's key frames, and
// the bytes stay near the key frame packet: cold at most 1.5 x the packet plus
// 128 KiB (header block and index), warm at most 1.5 x the packet plus 64 KiB.
TEST_P(SeekBytes, ReadsLittleMoreThanTheKeyFrame) {
  const BytesCase& c = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(c.file);
  ASSERT_NE(file, nullptr);
  const std::map<int64_t, int64_t> key_frames = KeyFrameSizes(MediaPath(c.file));
  ASSERT_EQ(static_cast<int64_t>(key_frames.size()),
            (file->duration_ms + file->keyframe_interval_ms - 1) / file->keyframe_interval_ms);
  const int64_t expected_ms = testmedia::KeyFrameAtOrBefore(*file, c.time_ms);
  ASSERT_EQ(key_frames.count(expected_ms), 1u);
  const int64_t packet = key_frames.at(expected_ms);
  ServeMedia(c.file);

  // Cold, then warm after a preview elsewhere in the file.
  const int64_t elsewhere = c.time_ms >= 2000 ? 0 : file->duration_ms - 1;
  const struct {
    int token;
    int64_t time_ms;
    bool check;
    int64_t limit;
  } runs[] = {{1, c.time_ms, true, packet * 3 / 2 + 131072},
              {2, elsewhere, false, 0},
              {3, c.time_ms, true, packet * 3 / 2 + 65536}};
  for (const auto& run : runs) {
    SCOPED_TRACE("run " + std::to_string(run.token));
    const Preview p = Run(Token(run.token), c.file, run.time_ms);
    ASSERT_TRUE(p.ok);
    const nlohmann::json s = Stats(Token(run.token));
    EXPECT_EQ(s["warm"], run.token > 1);
    // Matroska indexes the key frames, MP4 every frame.
    EXPECT_EQ(s["index_entries"], std::string(file->container) == "mov"
                                      ? file->duration_ms * testmedia::kFrameRate / 1000
                                      : static_cast<int64_t>(key_frames.size()));
    if (!run.check) continue;
    EXPECT_EQ(p.ms, expected_ms);
    EXPECT_EQ(testmedia::SegmentFromJpegLuma(p.mean_luma), expected_ms / testmedia::kSegmentMs);
    EXPECT_EQ(s["candidates"], 1);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), run.limit) << "key frame " << packet << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Media, SeekBytes,
    ::testing::Values(BytesCase{"h264_2160p.mkv", 3500}, BytesCase{"h264_2160p.mkv", 2000},
                      BytesCase{"h264_2160p.mkv", 1999},  // before the last
                      BytesCase{"h264_4096x2160.mkv", 3999}, BytesCase{"h264_1080p.mkv", 5500},
                      BytesCase{"hevc_1080p.mkv", 5999}, BytesCase{"h264_1080p.mp4", 5500},
                      BytesCase{"h264_small.mkv", 19960}, BytesCase{"h264_small.mp4", 19960},
                      BytesCase{"hevc_small.mp4", 19000}),
    [](const auto& info) { return CaseName(info.param.file, info.param.time_ms); });

}  // namespace
}  // namespace sessiontest
