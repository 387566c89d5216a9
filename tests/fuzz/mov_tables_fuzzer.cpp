// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzz target: our MP4 demuxer's "preview_tables_by_position" against its full
// index. The input is a header of kHeaderBytes bytes and then an MP4 file:
//   byte 0     the I/O buffer, kBuffers[b % 4] (a video stco/co64, stsz,
//              stsc or ctts larger than it is read by position, or in reads
//              past the buffer)
//   bytes 1-6  three seek targets, 16 bits each (big-endian): with the top bit
//              set, the time of index entry (v & 0x7fff) % entries, else the
//              point v / 0x7fff of the stream's time from 1 s before its start
//              to 1 s past its end
// The file is opened from memory as "mov" twice, both passing over the tables
// of the tracks that are not video as the session engine does: with the full
// index and by position, both with that buffer (the I/O context reads a
// broken file by its buffer's size: a failed seek past the end leaves the
// position at the end of what the buffer read, which the next box's parse
// starts from; and the engine's buffer, 32 KiB, is one of the choices). On the first video
// stream both then seek backwards to the three targets, the stream's start,
// its middle, its end and 10 s past its end, and read kReadsAfterSeek packets
// after each. Packets come straight from the demuxer (no parser, no timestamp
// fill-in: libavformat's own state across reads is not what is compared).
//
// The oracle, besides the sanitizers (crashes, leaks, undefined behaviour) and
// FFmpeg's allocation cap (no unbounded memory):
// - The open by position may fail, and its index may hold another number of
//   entries, where the full index succeeds: it refuses tables that the full
//   read mends (a ctts that leaves samples out, sample-to-chunk entries out of
//   order, ...).
// - When both opens succeed, the first video stream is the same stream and
//   the two indexes have as many entries, each entry has the same time, flags
//   and key-frame distance. Positions are not compared: an entry by position
//   carries -1 - sample until a read needs it.
// - Then, after a seek that succeeded in both, each packet read by position
//   that succeeds must be the full index's read at the same step (stream,
//   pts, dts, position, flags, bytes); the full read failing there is a
//   difference too. A read by position may fail (a lying table found only
//   when read). The comparison ends at the first failed read or seek of
//   either: a failed read may leave the two apart (a sample counted as read
//   in one only, a track that seeks do not move, a fragment read in one
//   only), and so may a failed seek, after which libavformat reads packets to
//   seek by itself. The open by position goes on alone.
// - Where the opens cannot be compared (the full one failed, no common video
//   stream, another number of entries), the open by position still seeks and
//   reads alone, for the sanitizers.
// - Nor where the full read gave up building its index part way, or mended
//   its sample-to-chunk table, which it says in its log ("wrong sample count":
//   a sample-to-chunk table naming more samples than there are; a sample size
//   or offset too large; "STSC entry ... is invalid"; "... of ... samples
//   indexed"): it then leaves the edit list unapplied, the index cut short,
//   or the samples of missing chunks out, or counts samples by the mended
//   table. By position those tables are not read while opening, so the index
//   holds every sample and the edit list is applied, as for a table without
//   the fault; both are answers to a broken table, and a read by position that
//   reaches the fault fails.
// A difference is a find: the target aborts.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "pipeline/allocation_cap.h"

namespace {

constexpr size_t kHeaderBytes = 7;
constexpr int kBuffers[] = {1024, 128, 512, 32768};
constexpr int kReadsAfterSeek = 4;
// Inputs whose video index holds more entries are only opened: FFmpeg's own
// index search (ff_index_search_timestamp) scans runs of discarded entries
// again for every step of its bisection, and a seek over 524,474 entries
// that an edit list mostly discards took 23 s in the plain build, beyond the
// run's timeout. Real files reach it only with that many frames, which the
// seeds never have.
constexpr int kMaxSeekedEntries = 65536;

// The bytes of the file as a seekable AVIOContext with a buffer of a chosen
// size. Owned by one open; the open's thread only.
class MemorySource {
 public:
  MemorySource(const uint8_t* data, int64_t size, int buffer_size) : data_(data), size_(size) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
    if (!buffer) return;
    io_ = avio_alloc_context(buffer, buffer_size, 0, this, Read, nullptr, Seek);
    if (!io_) {
      av_free(buffer);
      return;
    }
    io_->seekable = AVIO_SEEKABLE_NORMAL;
  }
  ~MemorySource() {
    if (!io_) return;
    av_freep(&io_->buffer);  // FFmpeg may have replaced the buffer
    avio_context_free(&io_);
  }
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;

  AVIOContext* io() const { return io_; }

 private:
  static int Read(void* opaque, uint8_t* buffer, int capacity) {
    auto* self = static_cast<MemorySource*>(opaque);
    const int64_t n = std::min<int64_t>(capacity, self->size_ - self->position_);
    if (n <= 0) return AVERROR_EOF;
    std::memcpy(buffer, self->data_ + self->position_, static_cast<size_t>(n));
    self->position_ += n;
    return static_cast<int>(n);
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<MemorySource*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return self->size_;
    int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = self->position_;
    } else if (whence == SEEK_END) {
      base = self->size_;
    } else if (whence != SEEK_SET) {
      return AVERROR(EINVAL);
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
    self->position_ = target;
    return target;
  }

  const uint8_t* data_;
  int64_t size_;
  int64_t position_ = 0;
  AVIOContext* io_ = nullptr;
};

// One open of the file by the mov demuxer over a MemorySource.
class MovOpen {
 public:
  MovOpen(const uint8_t* data, int64_t size, int buffer_size, bool by_position)
      : source_(data, size, buffer_size) {
    const AVInputFormat* mov = av_find_input_format("mov");
    if (!source_.io() || !mov) return;
    AVFormatContext* format = avformat_alloc_context();
    if (!format) return;
    format->pb = source_.io();
    format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preview_skip_other_tables", "1", 0);
    if (by_position) av_dict_set(&options, "preview_tables_by_position", "1", 0);
    // On failure avformat_open_input frees the context and nulls the pointer.
    if (avformat_open_input(&format, nullptr, mov, &options) >= 0) format_.reset(format);
    av_dict_free(&options);
  }

  AVFormatContext* format() const { return format_.get(); }

 private:
  struct FormatCloser {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
  };

  MemorySource source_;  // outlives the format context (declared first)
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
};

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

struct Packet {
  int stream = -1;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t pos = 0;
  int flags = 0;
  std::vector<uint8_t> data;
  bool operator==(const Packet&) const = default;
};

std::string Describe(const Packet& p) {
  return "stream " + std::to_string(p.stream) + " pts " + std::to_string(p.pts) + " dts " +
         std::to_string(p.dts) + " pos " + std::to_string(p.pos) + " flags " +
         std::to_string(p.flags) + " size " + std::to_string(p.data.size());
}

[[noreturn]] void Violation(const std::string& what) {
  std::fprintf(stderr, "mov_tables_fuzzer: by position differs from the full index: %s\n",
               what.c_str());
  std::abort();
}

// One av_read_frame; false when it failed.
bool ReadPacket(AVFormatContext* format, AVPacket* packet, Packet* out) {
  if (av_read_frame(format, packet) < 0) return false;
  *out =
      Packet{packet->stream_index, packet->pts,
             packet->dts,          packet->pos,
             packet->flags,        std::vector<uint8_t>(packet->data, packet->data + packet->size)};
  av_packet_unref(packet);
  return true;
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

int64_t Add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t Subtract(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// The seek targets in the stream's time base (see the top of this file).
std::vector<int64_t> SeekTargets(AVStream* st, const uint8_t* header) {
  const int count = avformat_index_get_entries_count(st);
  const int64_t first = count > 0 ? avformat_index_get_entry(st, 0)->timestamp : 0;
  const int64_t last = count > 0 ? avformat_index_get_entry(st, count - 1)->timestamp : 0;
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : first;
  int64_t length = st->duration > 0 ? st->duration : Subtract(last, first);
  if (length < 0) length = 0;
  const int64_t second =
      st->time_base.num > 0 && st->time_base.den > 0
          ? std::clamp<int64_t>(av_rescale_q(1, AVRational{1, 1}, st->time_base), 1, INT32_MAX)
          : 1;
  const int64_t end = Add(start, length);
  // The input's first: a failed read ends the comparison, and the end is
  // where reads fail most.
  std::vector<int64_t> targets;
  for (int i = 0; i < 3; ++i) {
    const unsigned v = (header[1 + 2 * i] << 8) | header[2 + 2 * i];
    if (v & 0x8000) {
      const int64_t at =
          count > 0 ? avformat_index_get_entry(st, (v & 0x7fff) % count)->timestamp : 0;
      // As a stream time: the index's times shifted to the stream's start.
      targets.push_back(Add(at, Subtract(start, first)));
    } else {
      const int64_t span = Add(length, 2 * second);
      const int64_t offset = av_rescale(span, static_cast<int64_t>(v), 0x7fff);
      targets.push_back(Add(Subtract(start, second), offset));
    }
  }
  for (const int64_t t : {start, Add(start, length / 2), end, Add(end, 10 * second)}) {
    targets.push_back(t);
  }
  return targets;
}

// The index of the video stream the same in both: see the top of this file.
void CompareIndexes(AVStream* full, AVStream* by_position) {
  const int count = avformat_index_get_entries_count(full);
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* a = avformat_index_get_entry(full, i);
    const AVIndexEntry* b = avformat_index_get_entry(by_position, i);
    if (a->timestamp != b->timestamp || a->flags != b->flags ||
        a->min_distance != b->min_distance) {
      Violation("index entry " + std::to_string(i) + " of " + std::to_string(count) + ": time " +
                std::to_string(b->timestamp) + " flags " + std::to_string(b->flags) + " distance " +
                std::to_string(b->min_distance) + ", full index time " +
                std::to_string(a->timestamp) + " flags " + std::to_string(a->flags) + " distance " +
                std::to_string(a->min_distance));
    }
  }
}

// Set while the full index is opened: whether its index build gave up part
// way (see the top of this file). The fuzzer's one thread only.
bool watching_full_open = false;
bool full_index_cut_short = false;

// Prints nothing; notes the index build's messages of giving up.
void WatchLog(void*, int, const char* format, va_list) {
  if (!watching_full_open || !format) return;
  if (std::strstr(format, "wrong sample count") ||
      std::strstr(format, "STSC entry %d is invalid") ||
      std::strstr(format, "%d of %u samples indexed") ||
      std::strstr(format, "or sample size %u is too large") ||
      std::strstr(format, "Sample size %u is too large")) {
    full_index_cut_short = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  av_log_set_callback(WatchLog);
  // As the add-on's service does when it is created.
  preview::CapFfmpegAllocations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes + 8) return 0;
  const uint8_t* file = data + kHeaderBytes;
  const auto file_size = static_cast<int64_t>(size - kHeaderBytes);
  const int buffer = kBuffers[data[0] % 4];

  watching_full_open = true;
  full_index_cut_short = false;
  MovOpen full(file, file_size, buffer, false);
  watching_full_open = false;
  MovOpen by_position(file, file_size, buffer, true);
  AVFormatContext* b = by_position.format();
  if (!b) return 0;
  const int video = VideoStream(b);
  if (video < 0) return 0;
  AVStream* sb = b->streams[video];

  AVFormatContext* a = full.format();
  bool compared =
      a && !full_index_cut_short && VideoStream(a) == video &&
      avformat_index_get_entries_count(a->streams[video]) == avformat_index_get_entries_count(sb);
  if (compared) CompareIndexes(a->streams[video], sb);

  if (avformat_index_get_entries_count(sb) > kMaxSeekedEntries) return 0;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) return 0;
  for (const int64_t target : SeekTargets(sb, data)) {
    const bool sought = av_seek_frame(b, video, target, AVSEEK_FLAG_BACKWARD) >= 0;
    if (compared) compared = av_seek_frame(a, video, target, AVSEEK_FLAG_BACKWARD) >= 0 && sought;
    if (!sought) continue;
    for (int step = 0; step < kReadsAfterSeek; ++step) {
      Packet pb;
      const bool read = ReadPacket(b, packet.get(), &pb);
      if (compared) {
        Packet pa;
        const bool read_a = ReadPacket(a, packet.get(), &pa);
        if (read && (!read_a || pa != pb)) {
          Violation("target " + std::to_string(target) + " read " + std::to_string(step) + ": " +
                    Describe(pb) + ", full index " +
                    (read_a ? Describe(pa) : std::string("read failed")));
        }
        if (!read) compared = false;  // see the top of this file
      }
      if (!read) break;
    }
  }
  return 0;
}
