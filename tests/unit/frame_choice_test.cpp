// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

#include "pipeline/run_error.h"
#include "pipeline/video_stream.h"
#include "session_engine/frame_choice.h"
#include "session_engine/open_media.h"
#include "tests/media/media_catalog.h"
#include "tests/unit/local_media.h"
#include "tests/unit/run_failure.h"

namespace preview {
namespace {

// A session record whose format is opened over a local file instead of the
// ranged reader (which these tests leave unused).
struct LocalOpenMedia {
  explicit LocalOpenMedia(const std::string& name)
      : source(testmedia::MediaPath(name)), open(Request(name), cancel, 1) {
    open.control.deadline = kNeverNs;
    open.stream_index = test::OpenLocalMedia(source, open.request.container, open.media);
  }

  static PreviewRequest Request(const std::string& name) {
    PreviewRequest request;
    request.container = test::ContainerOf(name);
    return request;
  }

  AVStream* stream() const { return open.media.format->streams[open.stream_index]; }

  // Runs FindPreviewFrame; returns how it failed, or "" on success. The
  // record's start time is taken from the stream here, as OpenInput does, so
  // a test may move the stream start before it.
  std::string Find(int64_t time_ms, RunStats& stats) {
    open.start_ts = StreamStartTs(stream());
    shown_ms = -1;
    return test::RunFailure([&] { shown_ms = FindPreviewFrame(open, time_ms, stats); });
  }

  int64_t shown_ms = -1;  // what the last successful Find returned
  std::atomic<bool> cancel{false};
  test::LocalFileSource source;
  OpenMedia open;
};

struct FrameCase {
  const char* file;
  int64_t time_ms;
  int64_t actual_ms;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.file << " at " << c.time_ms;
}

class FindPreviewFrameTimes : public ::testing::TestWithParam<FrameCase> {};

// Key frames every 2 s in all of these.
TEST_P(FindPreviewFrameTimes, ChoosesTheLastKeyFrameNotAfterTheRequest) {
  const FrameCase& c = GetParam();
  LocalOpenMedia local(c.file);
  RunStats stats;
  ASSERT_EQ(local.Find(c.time_ms, stats), "");
  EXPECT_EQ(local.shown_ms, c.actual_ms);
  EXPECT_EQ(stats.actual_ms, c.actual_ms);
  EXPECT_EQ(stats.candidates, 1);
  EXPECT_STREQ(stats.phase, phase::kDecode);
  EXPECT_GT(stats.index_entries, 0);
  EXPECT_TRUE(local.open.media.frame->flags & AV_FRAME_FLAG_KEY);
  // The picture itself is that of the key frame's segment.
  EXPECT_EQ(testmedia::SegmentFromVideoLuma(test::MeanLuma8(local.open.media.frame)),
            c.actual_ms / testmedia::kSegmentMs);
}

INSTANTIATE_TEST_SUITE_P(GeneratedMedia, FindPreviewFrameTimes,
                         ::testing::Values(FrameCase{"h264_small.mkv", 0, 0},
                                           FrameCase{"h264_small.mkv", 1999, 0},
                                           FrameCase{"h264_small.mkv", 2000, 2000},
                                           FrameCase{"h264_small.mkv", 4500, 4000},
                                           FrameCase{"h264_small.mkv", 604800000, 18000},
                                           FrameCase{"h264_small.mp4", 0, 0},
                                           FrameCase{"h264_small.mp4", 4500, 4000},
                                           FrameCase{"hevc_small.mkv", 4500, 4000},
                                           FrameCase{"h264_bframes_front.mp4", 0, 0},
                                           FrameCase{"h264_bframes_front.mp4", 4500, 4000},
                                           FrameCase{"h264_bframes_end.mp4", 3999, 2000}));

TEST(FindPreviewFrame, RunsAgainOnTheSameRecord) {
  LocalOpenMedia local("h264_small.mkv");
  for (int64_t time_ms : {8100, 2100, 8100}) {
    RunStats stats;
    ASSERT_EQ(local.Find(time_ms, stats), "");
    EXPECT_EQ(stats.actual_ms, time_ms / 2000 * 2000);
  }
}

// Index entries that lie before the key frame they point at make the seek
// deliver a frame after the requested time, as a misleading index would.
class MisleadingIndex : public ::testing::Test {
 protected:
  MisleadingIndex() : local_("h264_small.mkv") {
    RunStats stats;
    EXPECT_EQ(local_.Find(0, stats), "");  // loads the cues
  }

  // An entry at at_ms leading to the cluster of the key frame at key_ms.
  void AddEntry(int64_t at_ms, int64_t key_ms) {
    AVStream* st = local_.stream();
    const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(st, key_ms, 0);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->timestamp, key_ms);  // 1/1000 time base
    ASSERT_GE(av_add_index_entry(st, key->pos, at_ms, 0, 0, AVINDEX_KEYFRAME), 0);
  }

  LocalOpenMedia local_;
};

TEST_F(MisleadingIndex, StepsBackToJustBeforeTheEntryItWentTo) {
  AddEntry(3000, 4000);
  RunStats stats;
  ASSERT_EQ(local_.Find(3500, stats), "");
  // First attempt: the entry at 3 s leads to the frame at 4 s; the second seek
  // goes to 2999 and finds the key frame at 2 s.
  EXPECT_EQ(stats.candidates, 2);
  EXPECT_EQ(stats.actual_ms, 2000);
}

TEST_F(MisleadingIndex, GivesUpAfterThreeSeeks) {
  AddEntry(3000, 4000);
  AddEntry(2900, 4000);
  AddEntry(2800, 4000);
  RunStats stats;
  EXPECT_EQ(local_.Find(3500, stats), "decode");
  EXPECT_EQ(stats.candidates, 3);
  EXPECT_EQ(stats.actual_ms, 4000);
  EXPECT_STREQ(stats.phase, phase::kDecode);

  // With a fourth entry the third step back would have found 2 s; the limit,
  // not the index, ended the run.
  RunStats again;
  AddEntry(2700, 2000);
  EXPECT_EQ(local_.Find(3500, again), "decode");
  EXPECT_EQ(again.candidates, 3);
}

// In the B-frame MP4 the index runs on decode times, which start one reorder
// delay (two frames) before the first picture at 0. Moving the stream start
// into that gap puts the frame at 0 after a request for time 0 while the seek
// still finds an entry, so the step back and its index shift can be watched.
class MovIndexShift : public ::testing::Test {
 protected:
  MovIndexShift() : local_("h264_bframes_front.mp4") {
    const AVIndexEntry* first = avformat_index_get_entry(local_.stream(), 0);
    EXPECT_NE(first, nullptr);
    first_ts_ = first ? first->timestamp : 0;
    EXPECT_LT(first_ts_, 0);
  }

  LocalOpenMedia local_;
  int64_t first_ts_ = 0;
};

TEST_F(MovIndexShift, StepBackAddsTheShiftAndStopsWhenItNoLongerMovesBack) {
  // shift = 24 ticks: the first step back goes to the entry's time + 24 - 1,
  // one tick before the target, and finds the same frame again; the next one
  // would not move back and ends the run. Without the shift the second seek
  // would find no entry at all and fail in "seek" with one candidate.
  local_.stream()->start_time = first_ts_ + 24;
  RunStats stats;
  EXPECT_EQ(local_.Find(0, stats), "decode");
  EXPECT_EQ(stats.candidates, 2);
  EXPECT_EQ(stats.actual_ms,
            av_rescale_q(-(first_ts_ + 24), local_.stream()->time_base, AVRational{1, 1000}));
  EXPECT_STREQ(stats.phase, phase::kDecode);
}

TEST_F(MovIndexShift, NegativeShiftFails) {
  // The stream claims to start before the first index entry.
  local_.stream()->start_time = first_ts_ - 76;
  RunStats stats;
  EXPECT_EQ(local_.Find(10, stats), "decode");
  EXPECT_EQ(stats.candidates, 1);
  EXPECT_STREQ(stats.phase, phase::kDecode);
}

// A time before the stream's first key frame shows that key frame, with its
// own time, after the requested one: there is none at or before it.
TEST(FindPreviewFrame, RequestBeforeTheFirstKeyFrameShowsIt) {
  {
    LocalOpenMedia local("h264_small.mkv");
    // The stream claims to start 1 s before its first key frame: the target
    // of time 0 lies before every index entry.
    local.stream()->start_time = -1000;
    RunStats stats;
    EXPECT_EQ(local.Find(0, stats), "");
    EXPECT_EQ(local.shown_ms, 1000);
    EXPECT_EQ(stats.actual_ms, 1000);
    EXPECT_EQ(stats.candidates, 1);
    EXPECT_EQ(local.open.media.frame->best_effort_timestamp, 0);  // the key frame at 0 in the file
    // A time after it is the usual choice (the file's key frame at 2 s).
    EXPECT_EQ(local.Find(4500, stats), "");
    EXPECT_EQ(local.shown_ms, 3000);
  }
  // Matroska whose video starts at 21 ms (its audio at 0), no start time before
  // the streams are probed: 0 ms failed in the seek.
  LocalOpenMedia film("h264_3h_4audio.mkv");
  RunStats stats;
  EXPECT_EQ(film.Find(0, stats), "");
  EXPECT_EQ(film.shown_ms, 21);
  EXPECT_EQ(stats.candidates, 1);
}

TEST(FindPreviewFrame, StartTimeThatOverflowsTheTargetFails) {
  LocalOpenMedia local("h264_small.mkv");
  local.stream()->start_time = std::numeric_limits<int64_t>::max() - 1000;
  RunStats stats;
  EXPECT_EQ(local.Find(5000, stats), "decode");
  EXPECT_EQ(stats.candidates, 0);
}

TEST(FindPreviewFrame, FrameBeforeTheStreamStartShowsTheStart) {
  LocalOpenMedia local("h264_small.mkv");
  // A stream start between two key frames (as an MP4 edit list that begins
  // after a key frame makes it): the chosen key frame lies before it and
  // counts as the stream's first moment.
  local.stream()->start_time = 1000;
  RunStats stats;
  EXPECT_EQ(local.Find(0, stats), "");
  EXPECT_EQ(stats.actual_ms, 0);
  EXPECT_EQ(stats.candidates, 1);
  EXPECT_EQ(local.shown_ms, 0);
  EXPECT_EQ(local.open.media.frame->best_effort_timestamp, 0);  // the key frame at 0 in the file
}

// An MP4 whose sync sample table lists only every other key frame, its first
// one not among them (as VLC's muxer writes them): h264_small.mp4, key frames
// every 2 s, with those at 0, 4, 8, ... s taken out of the index.
struct UnlistedKeyCase {
  int64_t time_ms;
  int64_t shown_ms;
  bool listed_after;  // the key frame shown is a key entry of the index afterwards
};

void PrintTo(const UnlistedKeyCase& c, std::ostream* os) {
  *os << "at " << c.time_ms;
}

class FindPreviewFrameUnlistedKeys : public ::testing::TestWithParam<UnlistedKeyCase> {};

TEST_P(FindPreviewFrameUnlistedKeys, ShowsTheLastKeyFrameAtOrBeforeTheTime) {
  const UnlistedKeyCase& c = GetParam();
  LocalOpenMedia local("h264_small.mp4");
  AVStream* st = local.stream();
  const auto ms_of = [st](int64_t ts) { return av_rescale_q(ts, st->time_base, {1, 1000}); };
  int unlisted = 0;
  for (int i = 0; i < avformat_index_get_entries_count(st); ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if ((e->flags & AVINDEX_KEYFRAME) && ms_of(e->timestamp) % 4000 == 0) {
      ASSERT_EQ(av_add_index_entry(st, e->pos, e->timestamp, e->size, e->min_distance, 0), i);
      ++unlisted;
    }
  }
  ASSERT_EQ(unlisted, 5);

  RunStats stats;
  ASSERT_EQ(local.Find(c.time_ms, stats), "") << "at " << c.time_ms;
  EXPECT_EQ(local.shown_ms, c.shown_ms);
  EXPECT_TRUE(local.open.media.frame->flags & AV_FRAME_FLAG_KEY);
  const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(
      st, av_rescale_q(c.shown_ms, {1, 1000}, st->time_base), AVSEEK_FLAG_BACKWARD);
  EXPECT_EQ(key != nullptr && ms_of(key->timestamp) == c.shown_ms, c.listed_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindPreviewFrameUnlistedKeys,
    ::testing::Values(
        // Before the first listed key frame: the first sample (stays unlisted).
        UnlistedKeyCase{0, 0, false}, UnlistedKeyCase{1500, 0, false},
        // An unlisted key frame in the last 500 ms before the time.
        UnlistedKeyCase{4000, 4000, true}, UnlistedKeyCase{4400, 4000, true},
        // An unlisted key frame further back, after the listed one before it.
        UnlistedKeyCase{5900, 4000, true},
        // A listed key frame, none unlisted after it.
        UnlistedKeyCase{6000, 6000, true}, UnlistedKeyCase{7900, 6000, true}));

TEST(FindPreviewFrame, StopConditionRaisesStoppedInSeek) {
  LocalOpenMedia local("h264_small.mkv");
  local.cancel = true;
  RunStats stats;
  EXPECT_EQ(local.Find(4500, stats), "stopped");
  EXPECT_STREQ(stats.phase, phase::kSeek);
}

TEST(FindPreviewFrame, EachAttemptDropsThePreviousPictureState) {
  LocalOpenMedia local("h264_small.mkv");
  RunStats stats;
  ASSERT_EQ(local.Find(4500, stats), "");
  local.open.media.encoder = avcodec_alloc_context3(nullptr);
  SwsContext* scaler = sws_alloc_context();
  local.open.media.scalers.scaler = scaler;
  ASSERT_EQ(local.Find(2100, stats), "");
  EXPECT_EQ(local.open.media.encoder, nullptr);
  // The scaler and its colour tables stay with the open video.
  EXPECT_EQ(local.open.media.scalers.scaler, scaler);
}

TEST(LargeStreamRule, FreesTheDecoderAboveFullHdOnlyAndKeepsItsBuffersWithinTheBound) {
  struct Case {
    const char* file;
    bool decoder_kept;
    bool buffers_kept;  // with the video, for the next run's decoder
  };
  // 1080p keeps its decoder with the decoder's own buffers; an 8-bit 2160p
  // picture's buffers (12 MiB) stay with the video; a 10-bit one's (24 MiB)
  // are over the bound and go with the decoder.
  for (const Case& c :
       {Case{"h264_1080p.mkv", true, false}, Case{"h264_2160p.mkv", false, true},
        Case{"h264_4096x2160.mkv", false, true}, Case{"bars_hdr10_2160p.mkv", false, false}}) {
    SCOPED_TRACE(c.file);
    LocalOpenMedia local(c.file);
    RunStats stats;
    OpenRunDecoder(local.open, stats);
    ASSERT_EQ(local.Find(0, stats), "");
    ApplyLargeStreamRule(local.open);
    EXPECT_EQ(local.open.media.decoder != nullptr, c.decoder_kept);
    EXPECT_NE(local.open.media.format, nullptr);
    const int64_t kept = local.open.frame_buffers.live_bytes();
    EXPECT_EQ(kept > 0, c.buffers_kept) << kept << " bytes kept";
    EXPECT_LE(kept, kMaxKeptFrameBytes);
  }
}

TEST(ChooseVideoStream, RefusesStreamsItCannotDecodeOrIsTooLarge) {
  for (const char* file : {"vp9.mkv", "h264_4096x2161.mkv"}) {
    SCOPED_TRACE(file);
    test::LocalFileSource source(testmedia::MediaPath(file));
    AVFormatContext* format = source.OpenFormat(test::ContainerOf(file));
    ASSERT_NE(format, nullptr);
    EXPECT_THROW(ChooseVideoStream(format), DecodeError);
    avformat_close_input(&format);
  }
}

TEST(ChooseVideoStream, SkipsACoverPictureAndDiscardsOtherStreams) {
  test::LocalFileSource source(testmedia::MediaPath("cover_first.mkv"));
  AVFormatContext* format = source.OpenFormat("matroska");
  ASSERT_NE(format, nullptr);
  const int chosen = ChooseVideoStream(format);
  ASSERT_GE(chosen, 0);
  EXPECT_FALSE(format->streams[chosen]->disposition & AV_DISPOSITION_ATTACHED_PIC);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) == chosen) continue;
    EXPECT_EQ(format->streams[i]->discard, AVDISCARD_ALL);
  }
  EXPECT_NE(format->streams[chosen]->discard, AVDISCARD_ALL);
  avformat_close_input(&format);
}

}  // namespace
}  // namespace preview
