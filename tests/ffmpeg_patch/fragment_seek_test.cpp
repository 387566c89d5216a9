// SPDX-License-Identifier: GPL-2.0-or-later
// Backward seeks in fragmented MP4 through our static libavformat: the first
// video packet after a seek is the key frame at or before the time, the one
// the index names, also when another track's seek reads the headers of an
// earlier fragment (sound that starts a little after the video key frame of
// its fragment, indexed by a global sidx), with and without the
// "preview_skip_other_tables" option, on a fresh open and on one kept open.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ffmpeg_patch/opened_media.h"
#include "tests/media/media_catalog.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/mathematics.h>
}

namespace preview::test {
namespace {

using testmedia::MediaPath;

constexpr AVRational kMs{1, 1000};
// Forward over unread fragments, backward, to the end and to the start.
constexpr int64_t kTimes[] = {10177, 19960, 5000, 15999, 0, 8100, 12000};

struct SeekCase {
  const char* file;
  bool skip_other_tables;
};

void PrintTo(const SeekCase& c, std::ostream* out) {
  *out << c.file << (c.skip_other_tables ? " skipping" : " stock");
}

int FirstVideoStream(AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  }
  return -1;
}

struct Landing {
  int64_t packet_ms = -1;  // first video packet after the seek
  int64_t entry_ms = -1;   // index entry at or before the target after the seek
};

// The video stream's start as the open left it (a fragmented file's start
// time is otherwise learnt from the first packet read, wherever that is).
int64_t StartAfterOpen(AVFormatContext* format, int video) {
  const int64_t start = format->streams[video]->start_time;
  return start == AV_NOPTS_VALUE ? 0 : start;
}

// Seeks the video stream backward to time_ms and reads up to its first packet.
Landing SeekAndRead(AVFormatContext* format, int video, int64_t start, int64_t time_ms) {
  struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
  };
  Landing landing;
  AVStream* st = format->streams[video];
  const int64_t target = av_rescale_q(time_ms, kMs, st->time_base) + start;
  if (av_seek_frame(format, video, target, AVSEEK_FLAG_BACKWARD) < 0) return landing;
  const AVIndexEntry* entry =
      avformat_index_get_entry_from_timestamp(st, target, AVSEEK_FLAG_BACKWARD);
  if (entry != nullptr)
    landing.entry_ms = av_rescale_q(entry->timestamp - start, st->time_base, kMs);
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  while (packet && av_read_frame(format, packet.get()) >= 0) {
    const bool found = packet->stream_index == video;
    if (found) landing.packet_ms = av_rescale_q(packet->pts - start, st->time_base, kMs);
    av_packet_unref(packet.get());
    if (found) break;
  }
  return landing;
}

class FragmentSeek : public ::testing::TestWithParam<SeekCase> {
 protected:
  OpenOptions Options() const {
    if (!GetParam().skip_other_tables) return {};
    return {{"preview_skip_other_tables", "1"}};
  }
};

TEST_P(FragmentSeek, FreshOpenLandsOnTheIndexedKeyFrame) {
  const SeekCase& c = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(c.file);
  ASSERT_NE(file, nullptr);
  for (const int64_t time_ms : kTimes) {
    SCOPED_TRACE(time_ms);
    OpenedMedia media(MediaPath(c.file), "mov", Options());
    ASSERT_EQ(media.result(), 0);
    const int video = FirstVideoStream(media.format());
    ASSERT_GE(video, 0);
    const Landing landing =
        SeekAndRead(media.format(), video, StartAfterOpen(media.format(), video), time_ms);
    EXPECT_EQ(landing.packet_ms, testmedia::KeyFrameAtOrBefore(*file, time_ms));
    EXPECT_EQ(landing.entry_ms, landing.packet_ms);
  }
}

TEST_P(FragmentSeek, OpenVideoLandsOnTheIndexedKeyFrame) {
  const SeekCase& c = GetParam();
  const testmedia::MediaFile* file = testmedia::FindMediaFile(c.file);
  ASSERT_NE(file, nullptr);
  OpenedMedia media(MediaPath(c.file), "mov", Options());
  ASSERT_EQ(media.result(), 0);
  const int video = FirstVideoStream(media.format());
  ASSERT_GE(video, 0);
  const int64_t start = StartAfterOpen(media.format(), video);
  for (const int64_t time_ms : kTimes) {
    SCOPED_TRACE(time_ms);
    const Landing landing = SeekAndRead(media.format(), video, start, time_ms);
    EXPECT_EQ(landing.packet_ms, testmedia::KeyFrameAtOrBefore(*file, time_ms));
    EXPECT_EQ(landing.entry_ms, landing.packet_ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FragmentSeek,
                         ::testing::Values(SeekCase{"h264_frag_sidx_audio.mp4", false},
                                           SeekCase{"h264_frag_sidx_audio.mp4", true},
                                           SeekCase{"h264_frag_sidx.mp4", false},
                                           SeekCase{"h264_frag_audio.mp4", false},
                                           SeekCase{"h264_frag_audio.mp4", true}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.')) +
                                  (info.param.skip_other_tables ? "_skip" : "_stock");
                         });

}  // namespace
}  // namespace preview::test
