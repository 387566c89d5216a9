// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/frame_choice.h"

#include <limits>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include "pipeline/media_time.h"
#include "pipeline/packet_loop.h"
#include "pipeline/run_error.h"
#include "pipeline/video_decoder.h"
#include "pipeline/video_stream.h"
#include "session_engine/open_media.h"
#include "session_engine/ranged_reader.h"
#include "session_engine/seek_index.h"

namespace preview {
namespace {

constexpr int64_t kKeepDecoderPixels = 2073600;  // 1920 x 1080
constexpr int kMaxSeekAttempts = 3;
constexpr int kMaxIndexEntriesExamined = 4096;
constexpr int kMaxMovShiftSeconds = 10;
// Lies before every index entry, with room for the demuxer's own time offsets.
constexpr int64_t kBeforeEveryEntry = std::numeric_limits<int64_t>::min() / 2;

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

// The first sample of an MP4 track when the index does not list it as a key
// frame and lists none at or before target: null otherwise. VLC's MP4 muxer
// writes sync sample tables that leave out key frames, its first one among
// them; every player still starts decoding at the first sample.
const AVIndexEntry* UnlistedFirstKey(const OpenMedia& open, AVStream* st, int64_t target) {
  if (open.request.container != "mov") return nullptr;
  const AVIndexEntry* first = avformat_index_get_entry(st, 0);
  if (!first || (first->flags & AVINDEX_KEYFRAME) || first->timestamp == AV_NOPTS_VALUE) {
    return nullptr;
  }
  if (avformat_index_get_entry_from_timestamp(st, target, AVSEEK_FLAG_BACKWARD)) return nullptr;
  return first;
}

// The timestamp of the stream's first key entry when target lies before it
// (and so before every entry), AV_NOPTS_VALUE otherwise: a video whose first
// frame comes after 0 (B-frame delay without an edit list, audio ahead of it)
// has no key frame at or before an earlier time, and its first one is what
// the time shows.
int64_t FirstKeyAfter(AVStream* st, int64_t target) {
  for (int i = 0; i < kMaxIndexEntriesExamined; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(st, i);
    if (!entry) return AV_NOPTS_VALUE;
    if ((entry->flags & AVINDEX_DISCARD_FRAME) || !(entry->flags & AVINDEX_KEYFRAME)) continue;
    return entry->timestamp != AV_NOPTS_VALUE && entry->timestamp > target ? entry->timestamp
                                                                           : AV_NOPTS_VALUE;
  }
  return AV_NOPTS_VALUE;
}

// One seek attempt: backward seek to target, the index entry it went to, and a
// clean decoder. Returns the entry's timestamp; *first_key tells whether it is
// the stream's first key entry, taken because target lies before it.
int64_t SeekToKeyEntry(OpenMedia& open, AVStream* st, int64_t target, RunStats& stats,
                       bool* first_key) {
  *first_key = false;
  stats.phase = phase::kSeek;
  PhaseTimer timer(&stats.seek_us);
  CheckStop(open.control);
  // A Matroska file without index entries fails here, before its clusters are read.
  if (!PrepareSeekIndex(open, st)) RaiseDecode();
  if (const AVIndexEntry* first = UnlistedFirstKey(open, st, target)) {
    // A target before every index entry makes the demuxer go to the first sample.
    const int64_t first_ts = first->timestamp;
    if (av_seek_frame(open.media.format, open.stream_index, kBeforeEveryEntry,
                      AVSEEK_FLAG_BACKWARD) < 0) {
      RaiseDecode();
    }
    RaiseIfReaderFailed(stats);
    stats.index_entries = SeekIndexEntryCount(st);
    avcodec_flush_buffers(open.media.decoder);
    return first_ts;
  }
  if (av_seek_frame(open.media.format, open.stream_index, target, AVSEEK_FLAG_BACKWARD) < 0) {
    RaiseDecode();
  }
  // A seek that ended at a read the reader refused may name a key frame of
  // what it read so far, far before the time.
  RaiseIfReaderFailed(stats);
  int64_t count = SeekIndexEntryCount(st);
  stats.index_entries = count;
  const AVIndexEntry* entry =
      avformat_index_get_entry_from_timestamp(st, target, AVSEEK_FLAG_BACKWARD);
  int64_t key_ts = entry ? entry->timestamp : AV_NOPTS_VALUE;
  if (count >= 1 && !entry) {
    key_ts = FirstKeyAfter(st, target);
    if (key_ts == AV_NOPTS_VALUE ||
        av_seek_frame(open.media.format, open.stream_index, key_ts, AVSEEK_FLAG_BACKWARD) < 0) {
      RaiseDecode();
    }
    RaiseIfReaderFailed(stats);
    count = SeekIndexEntryCount(st);
    stats.index_entries = count;
    *first_key = true;
  }
  if (count < 1 || key_ts == AV_NOPTS_VALUE) RaiseDecode();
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

int64_t FindPreviewFrame(OpenMedia& open, int64_t time_ms, RunStats& stats, bool* shown_first_key) {
  MediaObjects& media = open.media;
  AVStream* st = media.format->streams[open.stream_index];
  const int64_t start_ts = open.start_ts;

  const int64_t requested_ts = SeekTimestamp(time_ms, st->time_base, start_ts);
  int64_t target = requested_ts;
  int attempts = 0;
  PacketBudget budget;
  int64_t actual = 0;
  // An index that may leave out key frames: the last key frame up to the
  // requested time that it does not list is looked for first. When there is
  // one, its picture is the choice, without a seek.
  bool found_unlisted = false;
  if (IndexMayLeaveOutKeyFrames(st, open.request.container)) {
    ResetPictureState(media);
    found_unlisted =
        FindUnlistedKeyFrame(media, open.stream_index, open.control, &stats, budget, requested_ts);
  }

  // Set when the time lies before the stream's first key frame, which is then
  // the choice although it lies after the time.
  bool first_key = false;
  for (;;) {
    int64_t key_ts = AV_NOPTS_VALUE;
    if (found_unlisted) {
      found_unlisted = false;
    } else {
      ResetPictureState(media);
      key_ts = SeekToKeyEntry(open, st, target, stats, &first_key);
      if (budget.packets >= PacketBudget::kMaxPackets) RaiseDecode();
      if (!RunPacketLoop(media, open.stream_index, open.control, &stats, budget)) RaiseDecode();
    }

    const AVFrame* frame = media.frame;
    if (!PictureSizeInRange(frame->width, frame->height) ||
        frame->best_effort_timestamp == AV_NOPTS_VALUE) {
      RaiseDecode();
    }
    actual = StreamTimeMs(frame->best_effort_timestamp, start_ts, st->time_base);
    stats.actual_ms = actual;
    stats.candidates += 1;
    if (actual <= time_ms || first_key) break;

    // The key frame lies after the requested time: try the one before it (a
    // found unlisted one, after by rounding only: the seek to the target).
    if (key_ts != AV_NOPTS_VALUE) target = StepBackTarget(open, st, start_ts, key_ts, target);
    if (++attempts >= kMaxSeekAttempts) break;
  }

  if (actual > time_ms && !first_key) RaiseDecode();
  if (shown_first_key != nullptr) *shown_first_key = first_key && actual > time_ms;
  // A key frame before the presentation start (an MP4 edit list that begins
  // after it) shows the presentation's first moment.
  if (actual < 0) {
    actual = 0;
    stats.actual_ms = 0;
  }
  return actual;
}

bool KeepsDecoder(const OpenMedia& open) {
  const AVCodecParameters* par = open.media.format->streams[open.stream_index]->codecpar;
  return static_cast<int64_t>(par->width) * static_cast<int64_t>(par->height) <= kKeepDecoderPixels;
}

void OpenRunDecoder(OpenMedia& open, RunStats& stats) {
  OpenDecoder(open.media, open.stream_index, &stats,
              KeepsDecoder(open) ? nullptr : &open.frame_buffers);
}

void ApplyLargeStreamRule(OpenMedia& open) {
  if (KeepsDecoder(open)) return;
  ReleaseDecoder(open.media);
  // Every picture buffer is back in the pool now.
  if (open.frame_buffers.live_bytes() > kMaxKeptFrameBytes) open.frame_buffers.Free();
}

}  // namespace preview
