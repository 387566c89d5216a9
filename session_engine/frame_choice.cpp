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
  if (const AVIndexEntry* first = UnlistedFirstKey(open, st, target)) {
    // A target before every index entry makes the demuxer go to the first sample.
    const int64_t first_ts = first->timestamp;
    if (av_seek_frame(open.media.format, open.stream_index, kBeforeEveryEntry,
                      AVSEEK_FLAG_BACKWARD) < 0) {
      RaiseDecode();
    }
    stats.index_entries = SeekIndexEntryCount(st);
    avcodec_flush_buffers(open.media.decoder);
    return first_ts;
  }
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

int64_t FindPreviewFrame(OpenMedia& open, int64_t time_ms, RunStats& stats) {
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

  for (;;) {
    int64_t key_ts = AV_NOPTS_VALUE;
    if (found_unlisted) {
      found_unlisted = false;
    } else {
      ResetPictureState(media);
      key_ts = SeekToKeyEntry(open, st, start_ts, target, stats);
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
    if (actual <= time_ms) break;

    // The key frame lies after the requested time: try the one before it (a
    // found unlisted one, after by rounding only: the seek to the target).
    if (key_ts != AV_NOPTS_VALUE) target = StepBackTarget(open, st, start_ts, key_ts, target);
    if (++attempts >= kMaxSeekAttempts) break;
  }

  if (actual > time_ms) RaiseDecode();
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
