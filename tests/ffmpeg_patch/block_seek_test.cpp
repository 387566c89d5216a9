// SPDX-License-Identifier: GPL-2.0-or-later
// Matroska seeks to key frames the demuxer has read before, through our static
// libavformat: when only the seek's stream is read, the seek resumes at the key
// frame's block inside its cluster (nothing of the cluster before the block is
// read again) and every packet after it is the one a reading from the start
// gave; when another stream is read, the seek parses the cluster from its start
// as FFmpeg does, so that stream's blocks before the key frame are not lost.
// The index entries name clusters; the files put key frames behind other blocks
// of their cluster: x264's Matroska writer cuts clusters of about 128 KiB with
// several key frames each (no Cues: the index is what the demuxer read), and
// mkvmerge puts sound and another video track ahead of a video's key frame.
// Also blocks in BlockGroups and clusters of unknown size (GStreamer's live
// Matroska), where the seeks resume just after the cluster's timestamp.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ffmpeg_patch/opened_media.h"
#include "tests/media/media_catalog.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/crc.h>
}

namespace preview::test {
namespace {

using testmedia::MediaPath;

struct PacketFacts {
  int stream = -1;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t pos = 0;
  int size = 0;
  int flags = 0;
  uint32_t crc = 0;

  bool operator==(const PacketFacts&) const = default;
};

void PrintTo(const PacketFacts& p, std::ostream* out) {
  *out << "stream " << p.stream << " pts " << p.pts << " pos " << p.pos << " size " << p.size
       << " flags " << p.flags;
}

// The packets from the current position to the end of the file, but those of
// attached pictures (FFmpeg queues them again at every seek).
std::vector<PacketFacts> ReadToEnd(AVFormatContext* format) {
  struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
  };
  std::vector<PacketFacts> packets;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
  while (packet && av_read_frame(format, packet.get()) >= 0) {
    if (format->streams[packet->stream_index]->disposition & AV_DISPOSITION_ATTACHED_PIC) {
      av_packet_unref(packet.get());
      continue;
    }
    packets.push_back({packet->stream_index, packet->pts, packet->dts, packet->pos, packet->size,
                       packet->flags, av_crc(table, 0, packet->data, packet->size)});
    av_packet_unref(packet.get());
  }
  return packets;
}

struct BlockCase {
  const char* file;
  bool corpus;         // a file of the corpus, else of the test media
  int stream;          // the stream the seeks are for
  int far_key_frames;  // key frames more than half an I/O buffer behind their cluster's start
};

void PrintTo(const BlockCase& c, std::ostream* out) {
  *out << c.file << " stream " << c.stream;
}

std::string PathOf(const BlockCase& c) {
  return c.corpus ? std::string(VELMORIN_CORPUS_DIR) + "/" + c.file : MediaPath(c.file);
}

class BlockSeek : public ::testing::TestWithParam<BlockCase> {};

// Only the seek's stream read: each key frame of it, sought after a reading of
// the whole file, comes first and the rest follows as before, and nothing of
// its cluster before it is read again. (A seek moves the I/O buffer: one that
// lands shortly before the buffer reads from half a buffer before it, so
// bytes that close to the block may be read. A seek to the last index entry
// reads the rest of the file first, to learn what follows it.)
TEST_P(BlockSeek, ResumesAtTheKeyFrameBlock) {
  const BlockCase& c = GetParam();
  OpenedMedia media(PathOf(c), "matroska", {});
  ASSERT_EQ(media.result(), 0);
  AVFormatContext* format = media.format();
  ASSERT_LT(c.stream, static_cast<int>(format->nb_streams));
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != c.stream) format->streams[i]->discard = AVDISCARD_ALL;
  }
  AVStream* st = format->streams[c.stream];
  const std::vector<PacketFacts> whole = ReadToEnd(format);
  const int64_t last_key_ts =
      avformat_index_get_entry(st, avformat_index_get_entries_count(st) - 1)->timestamp;

  int far_keys = 0;
  for (size_t k = 0; k < whole.size(); ++k) {
    if (!(whole[k].flags & AV_PKT_FLAG_KEY)) continue;
    SCOPED_TRACE(testing::PrintToString(whole[k]));
    const AVIndexEntry* entry =
        avformat_index_get_entry_from_timestamp(st, whole[k].pts, AVSEEK_FLAG_BACKWARD);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->timestamp, whole[k].pts);
    const int64_t cluster = entry->pos;
    // The block's ID and size come before its data (pos): 9 bytes at most.
    const int64_t unread_end = whole[k].pos - 9 - CountingFileSource::kBufferSize / 2;
    const bool far = unread_end > cluster && whole[k].pts != last_key_ts;
    far_keys += far;

    const size_t reads_before = media.source().reads().size();
    ASSERT_GE(av_seek_frame(format, c.stream, whole[k].pts, AVSEEK_FLAG_BACKWARD), 0);
    const std::vector<PacketFacts> after = ReadToEnd(format);
    EXPECT_EQ(after,
              std::vector<PacketFacts>(whole.begin() + static_cast<ptrdiff_t>(k), whole.end()));
    if (!far) continue;
    const std::vector<ReadRecord>& reads = media.source().reads();
    for (size_t r = reads_before; r < reads.size(); ++r) {
      EXPECT_FALSE(reads[r].offset < unread_end && reads[r].offset + reads[r].length > cluster)
          << "read of " << reads[r].length << " bytes at " << reads[r].offset << ", cluster at "
          << cluster << ", block data at " << whole[k].pos;
    }
  }
  EXPECT_EQ(far_keys, c.far_key_frames);
}

// Sound, a main video and a second video in each cluster, in that order of
// their key frames: a seek of the second video with the others read still
// delivers the main video's key frame, which its cluster holds before the one
// of the second video.
TEST(BlockSeekOtherStreams, ParsesTheClusterFromItsStart) {
  OpenedMedia media(MediaPath("cover_first.mkv"), "matroska", {});
  ASSERT_EQ(media.result(), 0);
  AVFormatContext* format = media.format();
  constexpr int kMainVideo = 1;
  constexpr int kSecondVideo = 2;
  ASSERT_GT(format->nb_streams, static_cast<unsigned>(kSecondVideo));
  const std::vector<PacketFacts> whole = ReadToEnd(format);

  const AVRational ms{1, 1000};
  const int64_t target = av_rescale_q(2000, ms, format->streams[kSecondVideo]->time_base);
  ASSERT_GE(av_seek_frame(format, kSecondVideo, target, AVSEEK_FLAG_BACKWARD), 0);
  const std::vector<PacketFacts> after = ReadToEnd(format);
  ASSERT_FALSE(after.empty());
  // The same packet as in the reading from the start, and it comes first.
  const PacketFacts& first = after.front();
  EXPECT_EQ(first.stream, kMainVideo);
  EXPECT_EQ(av_rescale_q(first.pts, format->streams[kMainVideo]->time_base, ms), 2000);
  EXPECT_TRUE(first.flags & AV_PKT_FLAG_KEY);
  bool found = false;
  for (const PacketFacts& p : whole) found = found || p == first;
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Files, BlockSeek,
                         ::testing::Values(BlockCase{"x264_cli.mkv", true, 0, 2},
                                           BlockCase{"x264_cli_open_gop.mkv", true, 0, 1},
                                           BlockCase{"cover_first.mkv", false, 2, 0},
                                           BlockCase{"mkv_blockgroups.mkv", true, 0, 0},
                                           BlockCase{"gst_matroskamux_live.mkv", true, 0, 0}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.')) + "_stream" +
                                  std::to_string(info.param.stream);
                         });

}  // namespace
}  // namespace preview::test
