// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/frame_choice.h"

#include <limits>
#include <string>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include "session_engine/media_time.h"
#include "session_engine/open_media.h"
#include "session_engine/run_error.h"
#include "session_engine/seek_index.h"

namespace preview {
namespace {

constexpr uint64_t kMaxPixels = 8847360;         // 4096 x 2160
constexpr int64_t kKeepDecoderPixels = 2073600;  // 1920 x 1080
constexpr int kMaxSeekAttempts = 3;
constexpr int kMaxIndexEntriesExamined = 4096;
constexpr int kMaxMovShiftSeconds = 10;

int64_t* Field(RunStats* stats, int64_t RunStats::*member) {
  return stats ? &(stats->*member) : nullptr;
}

void SetPhase(RunStats* stats, const char* word) {
  if (stats) stats->phase = word;
}

bool SizeInRange(int width, int height) {
  return width >= 1 && height >= 1 &&
         static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxPixels;
}

// Shift between index times and stream times: for "mov" the index starts
// before the stream start by the decoding delay.
int64_t IndexShift(const OpenMedia& open, AVStream* st, int64_t start_ts) {
  const AVIndexEntry* first = nullptr;
  for (int i = 0; i < kMaxIndexEntriesExamined; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(st, i);
    if (!entry) RaiseDecode();
    if (!(entry->flags & AVINDEX_DISCARD_FRAME)) {
      first = entry;
      break;
    }
  }
  if (!first) RaiseDecode();

  int64_t shift = 0;
  if (open.request.container == "mov") {
    if (__builtin_sub_overflow(start_ts, first->timestamp, &shift) || shift < 0) RaiseDecode();
  }
  if (shift > av_rescale_q(kMaxMovShiftSeconds, AVRational{1, 1}, st->time_base)) RaiseDecode();
  return shift;
}

// True when no key entry follows the one at position pos in the index.
bool IsLastKeyEntry(AVStream* st, int pos) {
  const int count = avformat_index_get_entries_count(st);
  for (int i = pos + 1; i < count; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(st, i);
    if (entry && (entry->flags & AVINDEX_KEYFRAME) && !(entry->flags & AVINDEX_DISCARD_FRAME)) {
      return false;
    }
  }
  return true;
}

// One seek attempt: backward seek to target, the index entry it went to, and a
// clean decoder. Returns the entry's timestamp.
int64_t SeekToKeyEntry(OpenMedia& open, AVStream* st, int64_t start_ts, int64_t target,
                       RunStats& stats) {
  stats.phase = phase::kSeek;
  PhaseTimer timer(&stats.seek_us);
  CheckStop(open.control);
  // A Matroska file without index entries fails here, before its clusters are read.
  if (!PrepareSeekIndex(open, st)) RaiseDecode();
  const int entries_before = avformat_index_get_entries_count(st);
  if (av_seek_frame(open.media.format, open.stream_index, target, AVSEEK_FLAG_BACKWARD) < 0) {
    RaiseDecode();
  }
  const bool read_fragment = avformat_index_get_entries_count(st) != entries_before;
  const int pos = av_index_search_timestamp(st, target, AVSEEK_FLAG_BACKWARD);
  if (open.request.container == "mov" && !read_fragment && pos > 0 && IsLastKeyEntry(st, pos)) {
    // A seek into the last fragment of a fragmented MP4, whose headers the
    // demuxer read before, keeps the offset of the fragment it was to read
    // next; its first packet read then goes to that older fragment and, when
    // that one was not read yet, shows that fragment's key frame. A seek into
    // the fragment before (one tick before this key entry) sets that offset
    // to the last fragment, and the seek to the target keeps it.
    const AVIndexEntry* key = avformat_index_get_entry(st, pos);
    const int64_t shift = IndexShift(open, st, start_ts);
    if (key && key->timestamp != AV_NOPTS_VALUE &&
        key->timestamp <= std::numeric_limits<int64_t>::max() - shift &&
        key->timestamp + shift - 1 < target) {
      av_seek_frame(open.media.format, open.stream_index, key->timestamp + shift - 1,
                    AVSEEK_FLAG_BACKWARD);
      if (av_seek_frame(open.media.format, open.stream_index, target, AVSEEK_FLAG_BACKWARD) < 0) {
        RaiseDecode();
      }
    }
  }
  const int64_t count = SeekIndexEntryCount(st);
  stats.index_entries = count;
  const AVIndexEntry* entry =
      avformat_index_get_entry_from_timestamp(st, target, AVSEEK_FLAG_BACKWARD);
  if (count < 1 || !entry) RaiseDecode();
  const int64_t key_ts = entry->timestamp;
  avcodec_flush_buffers(open.media.decoder);
  return key_ts;
}

// Target of the next attempt: one tick before the key entry the last seek went
// to, in stream time. Raises when that would not move backward.
int64_t StepBackTarget(const OpenMedia& open, AVStream* st, int64_t start_ts, int64_t key_ts,
                       int64_t target) {
  const int64_t shift = IndexShift(open, st, start_ts);
  if (key_ts == AV_NOPTS_VALUE || key_ts > std::numeric_limits<int64_t>::max() - shift) {
    RaiseDecode();
  }
  const int64_t next = key_ts + shift - 1;
  if (next >= target) RaiseDecode();
  return next;
}

}  // namespace

int ChooseVideoStream(AVFormatContext* format) {
  int chosen = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* st = format->streams[i];
    const bool usable = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    if (usable && chosen < 0) {
      chosen = static_cast<int>(i);
    } else {
      st->discard = AVDISCARD_ALL;
    }
  }
  if (chosen < 0) RaiseDecode();

  const AVCodecParameters* par = format->streams[chosen]->codecpar;
  if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) RaiseDecode();
  if (!SizeInRange(par->width, par->height)) RaiseDecode();
  return chosen;
}

int64_t StreamStartTs(const AVStream* st) {
  return st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
}

void OpenDecoder(MediaObjects& media, int stream_index, RunStats* stats) {
  PhaseTimer timer(Field(stats, &RunStats::decode_us));
  const AVCodecParameters* par = media.format->streams[stream_index]->codecpar;

  avcodec_free_context(&media.decoder);
  // A decoder missing from the build leaves the context without a codec, and
  // the open below fails.
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  media.decoder = avcodec_alloc_context3(codec);
  if (!media.decoder) RaiseDecode();
  try {
    if (avcodec_parameters_to_context(media.decoder, par) < 0) RaiseDecode();
    media.decoder->max_pixels = kMaxPixels;
    media.decoder->thread_count = 1;
    media.decoder->thread_type = 0;
    media.decoder->skip_frame = AVDISCARD_NONKEY;
    if (avcodec_open2(media.decoder, nullptr, nullptr) < 0) RaiseDecode();
  } catch (...) {
    // Never leave a decoder that is not open in the record.
    avcodec_free_context(&media.decoder);
    throw;
  }
}

bool RunPacketLoop(MediaObjects& media, int stream_index, const RunControl& control,
                   RunStats* stats, PacketBudget& budget) {
  AVPacket* packet = media.packet;
  for (;;) {
    CheckStop(control);

    SetPhase(stats, phase::kPacket);
    int r = 0;
    {
      PhaseTimer timer(Field(stats, &RunStats::packet_us));
      r = av_read_frame(media.format, packet);
    }
    if (r < 0 && r != AVERROR_EOF) RaiseDecode();
    const bool end_of_file = r == AVERROR_EOF;

    bool key = false;
    if (!end_of_file) {
      budget.bytes += packet->size;
      if (budget.bytes > PacketBudget::kMaxBytes) RaiseDecode();
      if (packet->stream_index != stream_index) {
        av_packet_unref(packet);
        if (++budget.packets >= PacketBudget::kMaxPackets) return false;
        continue;
      }
      key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    }

    SetPhase(stats, phase::kDecode);
    bool have_frame = false;
    {
      PhaseTimer timer(Field(stats, &RunStats::decode_us));
      // A null packet asks the decoder to drain.
      if (avcodec_send_packet(media.decoder, end_of_file ? nullptr : packet) < 0) RaiseDecode();
      av_packet_unref(packet);
      const int rf = avcodec_receive_frame(media.decoder, media.frame);
      if (rf == AVERROR(EAGAIN) && key) {
        // A key frame held back for reordering is forced out at once.
        CheckStop(control);
        if (avcodec_send_packet(media.decoder, nullptr) < 0) RaiseDecode();
        if (avcodec_receive_frame(media.decoder, media.frame) < 0) RaiseDecode();
        have_frame = true;
      } else if (rf >= 0) {
        have_frame = true;
      } else if (rf != AVERROR_EOF && rf != AVERROR(EAGAIN)) {
        RaiseDecode();
      }
    }

    if (end_of_file) return have_frame;
    if (++budget.packets >= PacketBudget::kMaxPackets || have_frame) return have_frame;
  }
}

void FindPreviewFrame(OpenMedia& open, int64_t time_ms, RunStats& stats) {
  MediaObjects& media = open.media;
  AVStream* st = media.format->streams[open.stream_index];
  const int64_t start_ts = open.start_ts;

  int64_t target = SeekTimestamp(time_ms, st->time_base, start_ts);
  int attempts = 0;
  PacketBudget budget;
  int64_t actual = 0;

  for (;;) {
    ResetPictureState(media);
    const int64_t key_ts = SeekToKeyEntry(open, st, start_ts, target, stats);
    if (budget.packets >= PacketBudget::kMaxPackets) RaiseDecode();

    if (!RunPacketLoop(media, open.stream_index, open.control, &stats, budget)) RaiseDecode();

    const AVFrame* frame = media.frame;
    if (!SizeInRange(frame->width, frame->height) ||
        frame->best_effort_timestamp == AV_NOPTS_VALUE) {
      RaiseDecode();
    }
    actual = StreamTimeMs(frame->best_effort_timestamp, start_ts, st->time_base);
    stats.actual_ms = actual;
    stats.candidates += 1;
    if (actual <= time_ms) break;

    // The key frame lies after the requested time: try the one before it.
    target = StepBackTarget(open, st, start_ts, key_ts, target);
    if (++attempts >= kMaxSeekAttempts) break;
  }

  if (actual < 0 || actual > time_ms) RaiseDecode();
}

void ApplyLargeStreamRule(OpenMedia& open) {
  const AVCodecParameters* par = open.media.format->streams[open.stream_index]->codecpar;
  if (static_cast<int64_t>(par->width) * static_cast<int64_t>(par->height) > kKeepDecoderPixels) {
    ReleaseDecoder(open.media);
  }
}

}  // namespace preview
