// SPDX-License-Identifier: GPL-2.0-or-later
// MP4 films with audio tracks: a 3-hour film with four audio tracks, whose
// moov (20 MB) is far larger than a run may read, previews in both protocols,
// the session run reading the video track's tables and hardly anything else;
// and the MP4 shapes whose audio tracks the demuxer must still handle (an
// audio track with an edit list ahead of the video, a fragmented file with
// audio) show the key frame at or before the time.
#include <cstdio>

#include "tests/media/media_catalog.h"
#include "tests/session/session_fixture.h"
#include "tests/support/mp4_tables.h"

namespace sessiontest {
namespace {

constexpr char kLongFilm[] = "h264_3h_4audio.mp4";
constexpr int64_t kKeyIntervalMs = 2000;
// ffmpeg's looping that made the film lets the key frames drift a little
// behind their nominal times (32 ms at the end; see the media README).
constexpr int64_t kDriftMs = 120;

class LongFilm : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    const auto layout = testsupport::ReadMp4Layout(MediaPath(kLongFilm));
    ASSERT_TRUE(layout);
    video_tables_ = layout->VideoTableBytes();
    for (const testsupport::Mp4Track& track : layout->tracks) {
      if (track.handler == "vide") continue;
      // Tables within the reader's short-seek reach (two 32 KiB buffers) are
      // read through rather than skipped.
      for (const testsupport::Mp4Box& table : track.tables) {
        if (table.type != "stsd" && table.size() > 65536) other_tables_.push_back(table);
      }
    }
    ASSERT_EQ(other_tables_.size(), 4u * 2u) << "fixture: four audio tracks' stsz and stco";
    id_ = ServeMedia(kLongFilm);
  }

  // Times in the middle of a key frame interval, so that the drift cannot
  // move the expected key frame past them.
  static void ExpectKeyFrameOf(int64_t shown_ms, int64_t time_ms) {
    const int64_t nominal = time_ms / kKeyIntervalMs * kKeyIntervalMs;
    EXPECT_GE(shown_ms, nominal);
    EXPECT_LE(shown_ms, nominal + kDriftMs);
  }

  int64_t video_tables_ = 0;
  std::vector<testsupport::Mp4Box> other_tables_;  // the audio tracks' large tables
  std::string id_;
};

// Under user-mode emulation, parsing the video track's 4 MB of tables takes a
// good part of the run's 5 s, so only the middle of the film is tried there.
#ifdef VELMORIN_EMULATED
constexpr int64_t kColdTimes[] = {5401000};
#else
constexpr int64_t kColdTimes[] = {1000, 5401000, 10797000};
#endif

TEST_F(LongFilm, ColdSessionPreviewsReadTheVideoTablesOnly) {
  int token = 1;
  for (const int64_t time_ms : kColdTimes) {
    SCOPED_TRACE(time_ms);
    server.ClearLog();
    const Preview p = Run(Token(token), kLongFilm, time_ms);
    ASSERT_TRUE(p.ok);
    ExpectKeyFrameOf(p.ms, time_ms);
    const nlohmann::json s = Stats(Token(token));
    EXPECT_EQ(s["warm"], false);
    EXPECT_EQ(s["failure"], "none");
    EXPECT_EQ(s["actual_ms"], p.ms);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), video_tables_ + (1 << 20));
    for (const auto& entry : server.Log()) {
      ASSERT_TRUE(entry.range.has_value());
      for (const auto& table : other_tables_) {
        EXPECT_FALSE(entry.range->first > table.begin && entry.range->first < table.end)
            << "request at " << entry.range->first << " inside " << table.type << " at "
            << table.begin;
      }
    }
    std::printf("%s cold at %lld ms: shown %lld ms, %lld bytes in %lld requests, %lld us\n",
                kLongFilm, static_cast<long long>(time_ms), static_cast<long long>(p.ms),
                s["io_bytes"].get<long long>(), s["io_reads"].get<long long>(),
                s["elapsed_us"].get<long long>());
    // The next preview of the same film is warm.
    const Preview warm = Run(Token(token + 1), kLongFilm, time_ms / 2 + 1000);
    ASSERT_TRUE(warm.ok);
    EXPECT_EQ(Stats(Token(token + 1))["warm"], true);
    EXPECT_EQ(Session("close/" + id_), "closing\n");
    token += 2;
  }
}

TEST_F(LongFilm, LegacyPreviewReadsTheWholeMoovAndShowsAKeyFrame) {
#ifdef VELMORIN_EMULATED
  GTEST_SKIP() << "protocol 1 reads the whole 20 MB moov in 627 requests: under user-mode "
                  "emulation that exceeds its 5-s run; the native and sanitizer builds run it";
#endif
  const int64_t time_ms = 7201000;
  ASSERT_EQ(Command("start/" + Token(1) + "/" + std::to_string(server.port()) + "/" + id_ +
                    "/mov/" + std::to_string(time_ms)),
            "accepted\n");
  const std::string reply = WaitResult(Token(1), "result/");
  const Preview p = ParsePreview(reply);
  ASSERT_TRUE(p.ok) << reply.substr(0, 20);
  ExpectKeyFrameOf(p.ms, time_ms);
  // Protocol 1 opens with FFmpeg's stock options: every table is read.
  EXPECT_GT(server.TotalBytesSent(), video_tables_ + 4 * (1 << 20));
  EXPECT_EQ(Command("release/" + Token(1)), "released\n");
}

// The audio track comes first and has an edit list; the video track after it
// has its own (B-frames). In the fragmented file the audio samples come from
// the fragments.
class AudioTrackShapes : public SessionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AudioTrackShapes, ColdAndWarmPreviewsShowTheKeyFrameAtOrBefore) {
  const char* name = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(name);
  ASSERT_NE(file, nullptr);
  ServeMedia(name);
  int token = 1;
  for (const int64_t time_ms : {13000, 0, 19999, 7990, 2000}) {
    SCOPED_TRACE(time_ms);
    const int64_t expected_ms = testmedia::KeyFrameAtOrBefore(*file, time_ms);
    const Preview p = Run(Token(token), name, time_ms);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ms, expected_ms);
    EXPECT_EQ(testmedia::SegmentFromJpegLuma(p.mean_luma), expected_ms / testmedia::kSegmentMs);
    EXPECT_EQ(Stats(Token(token))["warm"], token > 1);
    ++token;
  }
}

INSTANTIATE_TEST_SUITE_P(Media, AudioTrackShapes,
                         ::testing::Values("h264_audio_edit.mp4", "h264_frag_audio.mp4"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace sessiontest
