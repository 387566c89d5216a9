// SPDX-License-Identifier: GPL-2.0-or-later
// The "preview_tables_by_position" option of our MP4 demuxer against the full
// index, on every MP4 file of the test media and of the corpus: the same video
// index (every entry's time, key flag and distance), and at many seek targets
// (every key frame, between key frames, before the first, past the end) the
// same seek result, the same index entry at or before the target, and the same
// video packets after the seek, byte for byte. A preview's frame choice reads
// only these (the index entries' times and flags, and the packets after its
// backward seek), so it shows the same key frame at the same time with the
// option. Both opens pass over the other tracks' tables as the session engine
// does. The demuxer with the option stays open over all the targets, as a warm
// video does: entries that one seek read keep their positions for the next, and
// those equal the full index's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/ffmpeg_patch/opened_media.h"
#include "tests/support/mp4_tables.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/opt.h>
}

namespace preview::test {
namespace {

constexpr char kOption[] = "preview_tables_by_position";
// Key frames tried per file: all of them up to this, else evenly spread.
constexpr int kMaxKeyTargets = 120;
// Video packets compared after each seek.
constexpr int kPacketsAfterSeek = 3;
// An I/O buffer smaller than nearly every table.
constexpr int kSmallBuffer = 1024;
// Bytes of sample-to-chunk entries the demuxer reads at once.
constexpr int64_t kStscRead = 65532;

const OpenOptions kFullIndex = {{"preview_skip_other_tables", "1"}};
const OpenOptions kByPosition = {{"preview_skip_other_tables", "1"}, {kOption, "1"}};

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

struct VideoPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t pos = 0;
  int flags = 0;
  std::vector<uint8_t> data;
  bool operator==(const VideoPacket&) const = default;
};

void PrintTo(const VideoPacket& p, std::ostream* out) {
  *out << "pts " << p.pts << " dts " << p.dts << " pos " << p.pos << " size " << p.data.size()
       << " flags " << p.flags;
}

// Packets of stream `video` from the current position; stops at the first
// read error, whose code goes to *error.
std::vector<VideoPacket> ReadPackets(AVFormatContext* format, int video, int count, int* error) {
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::vector<VideoPacket> packets;
  *error = 0;
  // Bounded: packets of other streams cannot come (their tables are skipped),
  // but a file could interleave many of them all the same.
  for (int reads = 0; packet && static_cast<int>(packets.size()) < count && reads < 1000; ++reads) {
    const int r = av_read_frame(format, packet.get());
    if (r < 0) {
      *error = r;
      break;
    }
    if (packet->stream_index == video) {
      packets.push_back({packet->pts, packet->dts, packet->pos, packet->flags,
                         std::vector<uint8_t>(packet->data, packet->data + packet->size)});
    }
    av_packet_unref(packet.get());
  }
  return packets;
}

int VideoStream(AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Every .mp4/.mov/.m4v file of a folder, sorted.
std::vector<std::string> Mp4Files(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".mp4" || ext == ".mov" || ext == ".m4v")) {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> AllMp4Files() {
  std::vector<std::string> files = Mp4Files(VELMORIN_TEST_MEDIA_DIR);
  for (const std::string& file : Mp4Files(VELMORIN_CORPUS_DIR)) files.push_back(file);
  return files;
}

// Seek targets in the stream's time base: each key entry (as a stream time,
// shifted like the index), one tick before it, half-way to the next, before
// the first entry and past the end.
std::vector<int64_t> Targets(AVStream* st) {
  const int count = avformat_index_get_entries_count(st);
  std::vector<int64_t> keys;
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if ((e->flags & AVINDEX_KEYFRAME) && !(e->flags & AVINDEX_DISCARD_FRAME)) {
      keys.push_back(e->timestamp);
    }
  }
  std::vector<int64_t> picked;
  const size_t step = keys.size() > kMaxKeyTargets ? keys.size() / kMaxKeyTargets : 1;
  for (size_t i = 0; i < keys.size(); i += step) picked.push_back(keys[i]);
  if (!keys.empty() && picked.back() != keys.back()) picked.push_back(keys.back());

  const int64_t first = count > 0 ? avformat_index_get_entry(st, 0)->timestamp : 0;
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  const int64_t shift = start - first;
  const int64_t second = av_rescale_q(1, AVRational{1, 1}, st->time_base);
  std::vector<int64_t> targets = {start - 1, start, first - 1, 0};
  for (size_t i = 0; i < picked.size(); ++i) {
    const int64_t at = picked[i] + shift;
    targets.push_back(at);
    targets.push_back(at - 1);
    targets.push_back(at + second / 2);
  }
  const int64_t end = start + std::max<int64_t>(st->duration, 0);
  targets.push_back(end);
  targets.push_back(end + 10 * second);
  // Backwards through the film too: a warm video seeks anywhere.
  for (size_t i = picked.size(); i-- > 0;) targets.push_back(picked[i] + shift + second / 3);
  return targets;
}

TEST(ByPositionOption, DeclaredOnTheMovDemuxerOffByDefault) {
  const AVInputFormat* mov = av_find_input_format("mov");
  ASSERT_NE(mov, nullptr);
  const AVClass* cls = mov->priv_class;
  const AVOption* option = av_opt_find(&cls, kOption, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->type, AV_OPT_TYPE_BOOL);
  EXPECT_EQ(option->default_val.i64, 0);
  EXPECT_EQ(option->flags, AV_OPT_FLAG_DECODING_PARAM);
  // Without it (protocol 1, FFmpeg's own open) every entry has its position.
  OpenedMedia stock(std::string(VELMORIN_TEST_MEDIA_DIR) + "/h264_3h_nobframes.mp4", "mov", {});
  ASSERT_GE(stock.result(), 0);
  AVStream* st = stock.format()->streams[VideoStream(stock.format())];
  ASSERT_GT(avformat_index_get_entries_count(st), 0);
  EXPECT_GE(avformat_index_get_entry(st, avformat_index_get_entries_count(st) / 2)->pos, 0);
}

// One file: see the top of this file. Returns whether it was compared (the
// demuxer opens it and it has a video track).
bool CompareWithTheFullIndex(const std::string& path, int buffer_size) {
  OpenedMedia full(path, "mov", kFullIndex);
  OpenedMedia by_position(path, "mov", kByPosition, buffer_size);
  if (full.result() < 0) {
    EXPECT_LT(by_position.result(), 0) << "opens only with the option";
    return false;
  }
  EXPECT_GE(by_position.result(), 0);
  if (by_position.result() < 0) return false;
  AVFormatContext* a = full.format();
  AVFormatContext* b = by_position.format();
  const int video = VideoStream(a);
  EXPECT_EQ(VideoStream(b), video);
  if (video < 0 || VideoStream(b) != video) return false;
  AVStream* sa = a->streams[video];
  AVStream* sb = b->streams[video];
  EXPECT_EQ(sa->start_time, sb->start_time);
  EXPECT_EQ(sa->duration, sb->duration);
  EXPECT_EQ(sa->codecpar->codec_id, sb->codecpar->codec_id);
  const int count = avformat_index_get_entries_count(sa);
  EXPECT_EQ(avformat_index_get_entries_count(sb), count);
  if (avformat_index_get_entries_count(sb) != count) return true;
  int differing = 0;
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* ea = avformat_index_get_entry(sa, i);
    const AVIndexEntry* eb = avformat_index_get_entry(sb, i);
    if (ea->timestamp != eb->timestamp || ea->flags != eb->flags ||
        ea->min_distance != eb->min_distance) {
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << "index entries whose time, flags or distance differ, of " << count;
  if (differing != 0) return true;

  const std::vector<int64_t> targets = Targets(sa);
  for (const int64_t target : targets) {
    SCOPED_TRACE("target " + std::to_string(target));
    const int ra = av_seek_frame(a, video, target, AVSEEK_FLAG_BACKWARD);
    const int rb = av_seek_frame(b, video, target, AVSEEK_FLAG_BACKWARD);
    EXPECT_EQ(ra >= 0, rb >= 0);
    if ((ra >= 0) != (rb >= 0)) return true;
    const AVIndexEntry* ka =
        avformat_index_get_entry_from_timestamp(sa, target, AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* kb =
        avformat_index_get_entry_from_timestamp(sb, target, AVSEEK_FLAG_BACKWARD);
    EXPECT_EQ(ka == nullptr, kb == nullptr);
    if (ka && kb) {
      EXPECT_EQ(ka - avformat_index_get_entry(sa, 0), kb - avformat_index_get_entry(sb, 0));
    }
    if (ra < 0) continue;
    int ea = 0;
    int eb = 0;
    const auto pa = ReadPackets(a, video, kPacketsAfterSeek, &ea);
    const auto pb = ReadPackets(b, video, kPacketsAfterSeek, &eb);
    EXPECT_EQ(ea, eb);
    EXPECT_EQ(pb, pa);
    if (pb != pa) return true;
  }

  // What the seeks read keeps its place, and it is the full index's.
  int read = 0;
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* ea = avformat_index_get_entry(sa, i);
    const AVIndexEntry* eb = avformat_index_get_entry(sb, i);
    if (eb->pos < 0) continue;
    ++read;
    if (eb->pos != ea->pos || eb->size != ea->size) {
      ADD_FAILURE() << "entry " << i << ": pos " << eb->pos << " size " << eb->size
                    << ", full index pos " << ea->pos << " size " << ea->size;
      return true;
    }
  }
  if (count > 0) {
    EXPECT_GT(read, 0);
  }
  std::printf("%s: %d entries, %zu targets, %d entries read; open read %lld bytes (full %lld)\n",
              std::filesystem::path(path).filename().c_str(), count, targets.size(), read,
              static_cast<long long>(by_position.source().bytes_read()),
              static_cast<long long>(full.source().bytes_read()));
  return true;
}

// The files are listed when the test runs: the media and the corpus are made
// by the test fixtures, after the tests are listed.
TEST(ByPosition, EveryMp4FileSameIndexSeeksAndPacketsAsTheFullIndex) {
  const std::vector<std::string> files = AllMp4Files();
  int compared = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    // The session engine's buffer, and a small one: the demuxer reads by
    // position only the tables larger than its buffer, which in most of these
    // files are none with the first and all but the smallest with the second.
    for (const int buffer_size : {CountingFileSource::kBufferSize, kSmallBuffer}) {
      SCOPED_TRACE(buffer_size);
      if (CompareWithTheFullIndex(path, buffer_size) && buffer_size == kSmallBuffer) ++compared;
    }
  }
  // The test media's MP4 files and the corpus's (about 50 with a video track).
  EXPECT_GE(compared, 40) << "of " << files.size() << " files";
  std::printf("%d of %zu MP4 files compared\n", compared, files.size());
}

// Bytes of the video track's sample-to-chunk table (box included) when the
// demuxer reads it by position (larger than its buffer), else 0.
int64_t DeferredStscBytes(const std::string& path) {
  const auto layout = testsupport::ReadMp4Layout(path);
  const int64_t bytes = layout ? layout->VideoTableSize("stsc") : 0;
  return bytes > CountingFileSource::kBufferSize ? bytes : 0;
}

// A cold open per target: the first packet read after the open's only seek.
// Its reads after the open: the two table windows, the packets, and of a
// sample-to-chunk table read by position the entries up to the sample (these
// films' chunks are spread evenly over their time).
TEST(ByPositionCold, FirstSeekOfAnOpenGivesTheFullIndexPackets) {
  for (const char* file : {"h264_3h_4audio.mp4", "h264_150m_60fps.mp4", "h264_3h_60fps.mp4"}) {
    const std::string path = std::string(VELMORIN_TEST_MEDIA_DIR) + "/" + file;
    SCOPED_TRACE(file);
    const int64_t stsc_bytes = DeferredStscBytes(path);
    OpenedMedia full(path, "mov", kFullIndex);
    ASSERT_GE(full.result(), 0);
    const int video = VideoStream(full.format());
    AVStream* sa = full.format()->streams[video];
    for (const int64_t target :
         {sa->start_time, sa->start_time + sa->duration / 2, sa->start_time + sa->duration * 9 / 10,
          sa->start_time + sa->duration}) {
      SCOPED_TRACE(target);
      OpenedMedia cold(path, "mov", kByPosition);
      ASSERT_GE(cold.result(), 0);
      const int64_t opened = cold.source().bytes_read();
      AVStream* sb = cold.format()->streams[video];
      int waiting = 0;
      for (int i = 0; i < avformat_index_get_entries_count(sb); ++i) {
        if (avformat_index_get_entry(sb, i)->pos < 0) ++waiting;
      }
      EXPECT_EQ(waiting, avformat_index_get_entries_count(sb)) << "no entry has its position yet";
      ASSERT_GE(av_seek_frame(full.format(), video, target, AVSEEK_FLAG_BACKWARD), 0);
      ASSERT_GE(av_seek_frame(cold.format(), video, target, AVSEEK_FLAG_BACKWARD), 0);
      int ea = 0;
      int eb = 0;
      const auto pa = ReadPackets(full.format(), video, kPacketsAfterSeek, &ea);
      ASSERT_FALSE(pa.empty());
      EXPECT_EQ(ReadPackets(cold.format(), video, kPacketsAfterSeek, &eb), pa);
      // Two table windows of 32 KiB and the packets, read in whole buffers.
      int64_t packet_bytes = 0;
      for (const VideoPacket& p : pa) packet_bytes += static_cast<int64_t>(p.data.size());
      const double part = std::min(
          1.0,
          static_cast<double>(target - sa->start_time) / static_cast<double>(sa->duration) + 0.05);
      const int64_t stsc_part =
          stsc_bytes > 0 ? static_cast<int64_t>(part * static_cast<double>(stsc_bytes)) + kStscRead
                         : 0;
      EXPECT_LE(cold.source().bytes_read() - opened,
                packet_bytes + 4 * CountingFileSource::kBufferSize + stsc_part);
      std::printf("%s at %lld: open read %lld bytes, the seek and %d packets %lld more\n", file,
                  static_cast<long long>(target), static_cast<long long>(opened), kPacketsAfterSeek,
                  static_cast<long long>(cold.source().bytes_read() - opened));
    }
  }
}

}  // namespace
}  // namespace preview::test
