// SPDX-License-Identifier: GPL-2.0-or-later
// The "preview_skip_other_tables" option of our MP4 demuxer, exercised through
// our static libavformat over local files: how the option is declared and
// consumed, that the video stream, its index and its packets stay exactly as
// without the option on every MP4 test file, and that the sample tables of
// the other tracks are passed over without being read.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/ffmpeg_patch/opened_media.h"
#include "tests/media/media_catalog.h"
#include "tests/support/mp4_tables.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/opt.h>
}

namespace preview::test {
namespace {

using testmedia::MediaPath;

constexpr char kOption[] = "preview_skip_other_tables";
constexpr int64_t kBuffer = CountingFileSource::kBufferSize;
constexpr char kLongFilm[] = "h264_3h_4audio.mp4";

OpenOptions Skip(const char* value) {
  return {{kOption, value}};
}

bool IsVideoTrack(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// What a preview needs from the demuxer: packets of the video tracks.
struct VideoPacket {
  int stream = -1;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t pos = 0;
  int size = 0;
  int flags = 0;
  bool operator==(const VideoPacket&) const = default;
};

void PrintTo(const VideoPacket& p, std::ostream* out) {
  *out << "stream " << p.stream << " pts " << p.pts << " dts " << p.dts << " pos " << p.pos
       << " size " << p.size << " flags " << p.flags;
}

// The next `count` video packets (packets of other streams are passed over).
std::vector<VideoPacket> ReadVideoPackets(const OpenedMedia& media, int count) {
  struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
  };
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::vector<VideoPacket> packets;
  while (packet && static_cast<int>(packets.size()) < count &&
         av_read_frame(media.format(), packet.get()) >= 0) {
    if (IsVideoTrack(media.format()->streams[packet->stream_index])) {
      packets.push_back({packet->stream_index, packet->pts, packet->dts, packet->pos, packet->size,
                         packet->flags});
    }
    av_packet_unref(packet.get());
  }
  return packets;
}

TEST(MovSkipTablesOption, DeclaredOnTheMovDemuxer) {
  const AVInputFormat* mov = av_find_input_format("mov");
  ASSERT_NE(mov, nullptr);
  EXPECT_STREQ(mov->name, "mov,mp4,m4a,3gp,3g2,mj2");
  const AVClass* cls = mov->priv_class;
  ASSERT_NE(cls, nullptr);
  const AVOption* option = av_opt_find(&cls, kOption, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  ASSERT_NE(option, nullptr);
  EXPECT_STREQ(option->help,
               "pass over the sample tables of tracks that are not video, for video previews");
  EXPECT_EQ(option->type, AV_OPT_TYPE_BOOL);
  EXPECT_EQ(option->default_val.i64, 0);
  EXPECT_EQ(option->min, 0);
  EXPECT_EQ(option->max, 1);
  EXPECT_EQ(option->flags, AV_OPT_FLAG_DECODING_PARAM);

  const AVInputFormat* matroska = av_find_input_format("matroska");
  ASSERT_NE(matroska, nullptr);
  const AVClass* matroska_class = matroska->priv_class;
  EXPECT_EQ(av_opt_find(&matroska_class, kOption, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ), nullptr);
}

TEST(MovSkipTablesOption, OpenConsumesTheKey) {
  const std::optional<const char*> values[] = {std::nullopt, "0", "1"};
  for (const auto& value : values) {
    SCOPED_TRACE(value ? *value : "(absent)");
    OpenedMedia media(MediaPath("h264_small.mp4"), "mov", value ? Skip(*value) : OpenOptions{});
    ASSERT_EQ(media.result(), 0);
    EXPECT_TRUE(media.leftover_keys().empty());
    int64_t field = -1;
    ASSERT_GE(av_opt_get_int(media.format()->priv_data, kOption, 0, &field), 0);
    EXPECT_EQ(field, value && std::string(*value) == "1" ? 1 : 0);
  }
}

// Every MP4 test file opened with and without the option: the same streams
// with the same parameters, the same index of every video stream, and the same
// video packets from the start and after a seek. The other tracks keep their
// stream but get no samples, neither from the moov (their duration is then the
// media header's, e.g. with the AAC priming, rather than the edited samples')
// nor from the fragments of a fragmented file, whatever the order of the
// tables in their sample table box.
class SameVideo : public ::testing::TestWithParam<const char*> {};

TEST_P(SameVideo, StreamsIndexAndPacketsUnchanged) {
  const char* file = GetParam();
  OpenedMedia stock(MediaPath(file), "mov", {});
  OpenedMedia skipping(MediaPath(file), "mov", Skip("1"));
  ASSERT_EQ(stock.result(), 0);
  ASSERT_EQ(skipping.result(), 0);
  AVFormatContext* a = stock.format();
  AVFormatContext* b = skipping.format();
  ASSERT_EQ(a->nb_streams, b->nb_streams);

  int video = -1;
  for (unsigned i = 0; i < a->nb_streams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const AVStream* sa = a->streams[i];
    const AVStream* sb = b->streams[i];
    EXPECT_EQ(sa->codecpar->codec_type, sb->codecpar->codec_type);
    EXPECT_EQ(sa->codecpar->codec_id, sb->codecpar->codec_id);
    EXPECT_EQ(sa->disposition, sb->disposition);
    EXPECT_EQ(av_cmp_q(sa->time_base, sb->time_base), 0);
    if (!IsVideoTrack(sa)) continue;
    const int na = avformat_index_get_entries_count(sa);
    const int nb = avformat_index_get_entries_count(sb);
    if (video < 0) video = static_cast<int>(i);
    EXPECT_EQ(sa->start_time, sb->start_time);
    EXPECT_EQ(sa->duration, sb->duration);
    EXPECT_EQ(sa->r_frame_rate.num, sb->r_frame_rate.num);
    EXPECT_EQ(sa->r_frame_rate.den, sb->r_frame_rate.den);
    EXPECT_EQ(sa->codecpar->extradata_size, sb->codecpar->extradata_size);
    ASSERT_EQ(na, nb);
    ASSERT_GT(na, 0);
    int differing = 0;
    for (int e = 0; e < na; ++e) {
      const AVIndexEntry* ea = avformat_index_get_entry(const_cast<AVStream*>(sa), e);
      const AVIndexEntry* eb = avformat_index_get_entry(const_cast<AVStream*>(sb), e);
      if (ea->pos != eb->pos || ea->timestamp != eb->timestamp || ea->size != eb->size ||
          ea->flags != eb->flags || ea->min_distance != eb->min_distance) {
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0) << "index entries that differ, of " << na;
  }
  ASSERT_GE(video, 0);

  EXPECT_EQ(ReadVideoPackets(skipping, 60), ReadVideoPackets(stock, 60));
  // A backward seek into the second half, then the packets from there.
  const AVStream* st = a->streams[video];
  const int64_t target = st->start_time + st->duration * 2 / 3;
  ASSERT_GE(av_seek_frame(a, video, target, AVSEEK_FLAG_BACKWARD), 0);
  ASSERT_GE(av_seek_frame(b, video, target, AVSEEK_FLAG_BACKWARD), 0);
  const auto after_stock = ReadVideoPackets(stock, 30);
  ASSERT_FALSE(after_stock.empty());
  EXPECT_EQ(ReadVideoPackets(skipping, 30), after_stock);

  // Now that fragments have been read too: the other tracks have no samples.
  int others_with_samples = 0;
  for (unsigned i = 0; i < a->nb_streams; ++i) {
    if (a->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) continue;
    SCOPED_TRACE("stream " + std::to_string(i));
    if (avformat_index_get_entries_count(a->streams[i]) > 0) ++others_with_samples;
    EXPECT_EQ(avformat_index_get_entries_count(b->streams[i]), 0)
        << "a track that is not video keeps no samples";
  }
  const testmedia::MediaFile* catalogued = testmedia::FindMediaFile(file);
  if (catalogued != nullptr && catalogued->has_audio) {
    EXPECT_GT(others_with_samples, 0) << "fixture: the audio track has samples without the option";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SameVideo,
                         ::testing::Values("h264_small.mp4", "hevc_small.mp4",
                                           "h264_bframes_front.mp4", "h264_bframes_end.mp4",
                                           "h264_opengop.mp4", "h264_1080p.mp4", "cover_first.mp4",
                                           "h264_audio_edit.mp4", "h264_frag_sidx.mp4",
                                           "h264_frag_bare.mp4", "h264_frag_audio.mp4",
                                           "h264_frag_sidx_audio.mp4", "h264_stsd_late.mp4",
                                           "h264_10tracks.mp4", kLongFilm),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// Reads of the tables of the tracks that are not video, with and without the
// option: without it every table is read; with it no read starts inside a
// table larger than the demuxer's short-seek reach (two buffers: smaller ones
// it reads through rather than seek), and of the large tables' bytes at most
// the read-ahead of the reads around them is handed out.
TEST(MovSkipTablesOption, OtherTracksTablesAreNotRead) {
  for (const char* file : {kLongFilm, "h264_audio_edit.mp4", "h264_small.mp4"}) {
    SCOPED_TRACE(file);
    const auto layout = testsupport::ReadMp4Layout(MediaPath(file));
    ASSERT_TRUE(layout);
    OpenedMedia stock(MediaPath(file), "mov", {});
    OpenedMedia skipping(MediaPath(file), "mov", Skip("1"));
    ASSERT_EQ(stock.result(), 0);
    ASSERT_EQ(skipping.result(), 0);

    int other_tracks = 0;
    int64_t other_bytes = 0;
    int64_t skipped_read = 0;
    int64_t small_bytes = 0;  // tables within the short-seek reach: read through
    for (const testsupport::Mp4Track& track : layout->tracks) {
      if (track.handler == "vide") continue;
      ++other_tracks;
      for (const testsupport::Mp4Box& table : track.tables) {
        if (table.type == "stsd") continue;
        other_bytes += table.size();
        EXPECT_GE(stock.source().BytesReadWithin(table.begin, table.end), table.size());
        skipped_read += skipping.source().BytesReadWithin(table.begin, table.end);
        if (table.size() > 2 * kBuffer) {
          EXPECT_EQ(skipping.source().ReadsStartingIn(table.begin + 1, table.end), 0)
              << table.type << " at " << table.begin;
        } else {
          small_bytes += table.size();
        }
      }
    }
    ASSERT_GT(other_tracks, 0);
    const int64_t read_ahead = 2 * kBuffer * other_tracks;
    EXPECT_LE(skipped_read, small_bytes + read_ahead);
    EXPECT_LE(skipping.source().bytes_read(),
              stock.source().bytes_read() - other_bytes + small_bytes + read_ahead);
  }
}

// The long film: the open reads the video track's tables and little else,
// whereas without the option it reads the whole moov (20 MB).
TEST(MovSkipTablesOption, LongFilmOpensWithTheVideoTablesOnly) {
  const auto layout = testsupport::ReadMp4Layout(MediaPath(kLongFilm));
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->tracks.size(), 5u) << "fixture: one video and four audio tracks";
  OpenedMedia stock(MediaPath(kLongFilm), "mov", {});
  OpenedMedia skipping(MediaPath(kLongFilm), "mov", Skip("1"));
  ASSERT_EQ(stock.result(), 0);
  ASSERT_EQ(skipping.result(), 0);
  EXPECT_GE(stock.source().bytes_read(), layout->moov.size());
  EXPECT_LE(skipping.source().bytes_read(), layout->VideoTableBytes() + (1 << 20));
  std::printf(
      "%s: moov %lld bytes, video tables %lld; open read %lld bytes in %zu reads "
      "(without the option %lld in %zu)\n",
      kLongFilm, static_cast<long long>(layout->moov.size()),
      static_cast<long long>(layout->VideoTableBytes()),
      static_cast<long long>(skipping.source().bytes_read()), skipping.source().reads().size(),
      static_cast<long long>(stock.source().bytes_read()), stock.source().reads().size());
}

}  // namespace
}  // namespace preview::test
