// SPDX-License-Identifier: GPL-2.0-or-later
// Our MP4 demuxer's "preview_bisect_fragments" through our static
// libavformat over local files: in fragmented files without a global index
// (and with one), a seek lands on the same key frame as with the whole file
// read (FFmpeg's own behaviour, which reads every fragment header while
// opening), at every key frame, between key frames, before the first and past
// the end; a long film needs a few small reads for it; files that lie fail
// the seek or every read after it, never landing far before the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/ffmpeg_patch/opened_media.h"
#include "tests/media/frag_films.h"
#include "tests/media/media_catalog.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/mathematics.h>
}

namespace preview::test {
namespace {

constexpr AVRational kMs{1, 1000};

// The session engine's options: a short file (under 16 fragments) is read
// whole while opening.
const OpenOptions kBisect = {{"preview_skip_other_tables", "1"}, {"preview_bisect_fragments", "1"}};
// Bisection in every file, however short.
const OpenOptions kBisectAlways = {{"preview_skip_other_tables", "1"},
                                   {"preview_bisect_fragments", "1"},
                                   {"preview_bisect_short", "0"}};

int FirstVideoStream(AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  }
  return -1;
}

// Where a backward seek went: the index entry at or before the target and the
// first video packet read after it, in ms from the stream start the open left.
struct Landing {
  bool seek_ok = false;
  bool read_ok = false;
  int64_t entry_ms = -1;
  int64_t packet_ms = -1;
  bool packet_key = false;
};

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

class Film {
 public:
  Film(const std::string& path, const OpenOptions& options) : media_(path, "mov", options) {
    if (media_.result() < 0) return;
    video_ = FirstVideoStream(media_.format());
    if (video_ < 0) return;
    const int64_t start = media_.format()->streams[video_]->start_time;
    start_ = start == AV_NOPTS_VALUE ? 0 : start;
    // Only the video is read, as in a preview.
    for (unsigned i = 0; i < media_.format()->nb_streams; ++i) {
      if (static_cast<int>(i) != video_) media_.format()->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  bool ok() const { return media_.result() >= 0 && video_ >= 0; }
  const CountingFileSource& source() const { return media_.source(); }

  Landing Seek(int64_t time_ms) {
    Landing landing;
    AVFormatContext* format = media_.format();
    AVStream* st = format->streams[video_];
    const int64_t target = av_rescale_q(time_ms, kMs, st->time_base) + start_;
    landing.seek_ok = av_seek_frame(format, video_, target, AVSEEK_FLAG_BACKWARD) >= 0;
    if (!landing.seek_ok) return landing;
    const AVIndexEntry* entry =
        avformat_index_get_entry_from_timestamp(st, target, AVSEEK_FLAG_BACKWARD);
    if (entry != nullptr) landing.entry_ms = Ms(entry->timestamp);
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    while (packet && av_read_frame(format, packet.get()) >= 0) {
      const bool found = packet->stream_index == video_;
      if (found) {
        landing.read_ok = true;
        landing.packet_ms = Ms(packet->pts);
        landing.packet_key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      }
      av_packet_unref(packet.get());
      if (found) break;
    }
    return landing;
  }

  // Reads every packet: afterwards the index holds every sample of the video
  // (a file with a global sidx reads only the first fragment while opening).
  void ReadAll() {
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    while (packet && av_read_frame(media_.format(), packet.get()) >= 0)
      av_packet_unref(packet.get());
  }

  // Presentation times (ms) of the key frames in the index.
  std::vector<int64_t> KeyFrames() const {
    std::vector<int64_t> keys;
    AVStream* st = media_.format()->streams[video_];
    for (int i = 0; i < avformat_index_get_entries_count(st); ++i) {
      const AVIndexEntry* e = avformat_index_get_entry(st, i);
      if ((e->flags & AVINDEX_KEYFRAME) && !(e->flags & AVINDEX_DISCARD_FRAME)) {
        keys.push_back(Ms(e->timestamp));
      }
    }
    return keys;
  }

 private:
  int64_t Ms(int64_t ts) const {
    return av_rescale_q(ts - start_, media_.format()->streams[video_]->time_base, kMs);
  }

  OpenedMedia media_;
  int video_ = -1;
  int64_t start_ = 0;
};

// Times to try from the key frames of the whole file: each key frame, just
// after it, just before the next, before the first and past the last.
std::vector<int64_t> TimesAround(const std::vector<int64_t>& keys, size_t step) {
  std::vector<int64_t> times = {0};
  for (size_t i = 0; i < keys.size(); i += step) {
    times.push_back(keys[i]);
    times.push_back(keys[i] + 1);
    if (i + 1 < keys.size()) times.push_back(keys[i + 1] - 1);
  }
  times.push_back(keys.back() + 1);
  times.push_back(keys.back() + 600000);
  return times;
}

struct Case {
  const char* path_kind;  // "media", "corpus" or "films"
  const char* name;
  size_t step;  // every step-th key frame
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string PathOf(const Case& c) {
  const std::string kind = c.path_kind;
#ifdef VELMORIN_CORPUS_DIR
  if (kind == "corpus") return std::string(VELMORIN_CORPUS_DIR) + "/" + c.name;
#else
  if (kind == "media") return testmedia::MediaPath(c.name);
  if (kind == "films") return std::string(VELMORIN_FRAG_FILMS_DIR) + "/" + c.name;
#endif
  return c.name;
}

class SameKeyFrame : public ::testing::TestWithParam<Case> {};

// Every seek, on a fresh open (bisecting also in a short file) and on one
// kept open, lands where it lands with the whole file read: the index entry
// and the first video packet.
TEST_P(SameKeyFrame, AsWithTheWholeFileRead) {
  const std::string path = PathOf(GetParam());
  Film whole(path, {{"preview_skip_other_tables", "1"}});
  ASSERT_TRUE(whole.ok()) << path;
  whole.ReadAll();
  const std::vector<int64_t> keys = whole.KeyFrames();
  ASSERT_GT(keys.size(), 1u);
  Film kept(path, kBisect);
  ASSERT_TRUE(kept.ok());
  for (const int64_t time_ms : TimesAround(keys, GetParam().step)) {
    SCOPED_TRACE(time_ms);
    const Landing expected = whole.Seek(time_ms);
    ASSERT_TRUE(expected.read_ok);
    const Landing warm = kept.Seek(time_ms);
    EXPECT_EQ(warm.entry_ms, expected.entry_ms);
    EXPECT_EQ(warm.packet_ms, expected.packet_ms);
    EXPECT_TRUE(warm.packet_key);
    Film fresh(path, kBisectAlways);
    ASSERT_TRUE(fresh.ok());
    const Landing cold = fresh.Seek(time_ms);
    EXPECT_EQ(cold.entry_ms, expected.entry_ms);
    EXPECT_EQ(cold.packet_ms, expected.packet_ms);
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  return name.substr(0, name.find('.'));
}

#ifdef VELMORIN_CORPUS_DIR
// Files made by other tools (tests/media/make_corpus.sh).
INSTANTIATE_TEST_SUITE_P(Corpus, SameKeyFrame,
                         ::testing::Values(Case{"corpus", "ff_frag_empty_moov.mp4", 1},
                                           Case{"corpus", "ff_frag_sidx_audio.mp4", 1},
                                           Case{"corpus", "gst_mp4mux_fragmented.mp4", 1}),
                         CaseName);
#else
INSTANTIATE_TEST_SUITE_P(Files, SameKeyFrame,
                         ::testing::Values(Case{"media", "h264_frag_bare.mp4", 1},
                                           Case{"media", "h264_frag_sidx.mp4", 1},
                                           Case{"media", "h264_frag_audio.mp4", 1},
                                           Case{"media", "h264_frag_sidx_audio.mp4", 1},
                                           Case{"films", testmedia::kFragFilm, 97}),
                         CaseName);

// The 2-hour film: a cold seek reads the moov and the first fragment while
// opening, then a window per probe, bounded by the log2 of the fragment count.
TEST(FragmentBisection, LongFilmColdSeeksReadAFewWindows) {
  const std::string path = std::string(VELMORIN_FRAG_FILMS_DIR) + "/" + testmedia::kFragFilm;
  for (const int64_t time_ms : {1000, 3601000, 6480333, 7199999}) {
    SCOPED_TRACE(time_ms);
    Film film(path, kBisect);
    ASSERT_TRUE(film.ok());
    const size_t open_reads = film.source().reads().size();
    EXPECT_LE(film.source().bytes_read(), 65536);
    const Landing landing = film.Seek(time_ms);
    ASSERT_TRUE(landing.read_ok);
    EXPECT_EQ(landing.packet_ms,
              time_ms / testmedia::kFragFilmFragmentMs * testmedia::kFragFilmFragmentMs);
    // log2(3600) + 1 + 6 probes at most, one window each, and the key frame.
    EXPECT_LE(film.source().reads().size() - open_reads, 20u);
    EXPECT_LE(film.source().bytes_read(), 1 << 20);
  }
}

// Files that lie: the seek fails, or every read after it does; no packet of
// a key frame at or before the time comes out (one after it, the first of
// the file, is refused by its caller).
class LyingFilm : public ::testing::TestWithParam<const char*> {};

TEST_P(LyingFilm, SeekFailsOrNothingIsRead) {
  const std::string path = std::string(VELMORIN_FRAG_FILMS_DIR) + "/" + GetParam();
  for (const int64_t time_ms : {1800000, 5000000, 7100000}) {
    SCOPED_TRACE(time_ms);
    Film film(path, kBisectAlways);
    ASSERT_TRUE(film.ok());
    const Landing landing = film.Seek(time_ms);
    EXPECT_FALSE(landing.seek_ok && landing.read_ok && landing.packet_ms <= time_ms)
        << "landed on " << landing.packet_ms << " ms";
    EXPECT_LE(film.source().bytes_read(), 2 << 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Films, LyingFilm,
                         ::testing::Values(testmedia::kFragFilmGap, testmedia::kFragFilmBackwards,
                                           testmedia::kFragFilmBadMoof),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });
#endif

}  // namespace
}  // namespace preview::test
