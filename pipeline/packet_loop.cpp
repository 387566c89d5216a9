// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/packet_loop.h"

#include <limits>

#include "pipeline/run_error.h"

namespace preview {

namespace {

// Without stats the timers get a null target, so callers such as the legacy run need no separate
// path.
int64_t* Field(RunStats* stats, int64_t RunStats::*member) {
  return stats ? &(stats->*member) : nullptr;
}

void SetPhase(RunStats* stats, const char* word) {
  if (stats) stats->phase = word;
}

}  // namespace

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
      // The MP4 demuxer marks pictures outside the edit list "discard", and the
      // decoder then drops their frames. A cut without re-encoding starts its
      // edit after a key frame, which is the only picture a preview at the
      // start can show: it is decoded like any other.
      packet->flags &= ~AV_PKT_FLAG_DISCARD;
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

namespace {

constexpr int64_t kKeyScanWindowMs = 500;

// Decodes one key packet on its own into media.frame (a frame held back for
// reordering is drained at once). False when the decoder refuses it or gives
// no frame; media.frame is then empty.
bool DecodeKeyPacket(MediaObjects& media, const AVPacket* packet, const RunControl& control,
                     RunStats* stats) {
  SetPhase(stats, phase::kDecode);
  PhaseTimer timer(Field(stats, &RunStats::decode_us));
  avcodec_flush_buffers(media.decoder);
  av_frame_unref(media.frame);
  if (avcodec_send_packet(media.decoder, packet) < 0) return false;
  int rf = avcodec_receive_frame(media.decoder, media.frame);
  if (rf == AVERROR(EAGAIN)) {
    CheckStop(control);
    if (avcodec_send_packet(media.decoder, nullptr) < 0) return false;
    rf = avcodec_receive_frame(media.decoder, media.frame);
  }
  return rf >= 0;
}

// What a scan for key packets found: the last one's decoding time and
// position, and whether media.frame holds its picture.
struct KeyScan {
  bool found = false;
  bool decoded = false;
  int64_t dts = AV_NOPTS_VALUE;
  int64_t pos = -1;
};

// Reads the stream's packets from the sample at or before from_ts up to the
// last whose decoding time is at most limit_ts. Each key packet presented
// after after_pts and at or before limit_ts is decoded on its own; the last
// one is the scan's result. Stops early, without failing, when the budgets
// would run out.
KeyScan ScanForKeyPacket(MediaObjects& media, int stream_index, const RunControl& control,
                         RunStats* stats, PacketBudget& budget, int64_t from_ts, int64_t after_pts,
                         int64_t limit_ts) {
  KeyScan scan;
  SetPhase(stats, phase::kSeek);
  if (av_seek_frame(media.format, stream_index, from_ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) <
      0) {
    return scan;
  }
  AVPacket* packet = media.packet;
  while (budget.packets < PacketBudget::kMaxPackets - PacketBudget::kReservePackets) {
    CheckStop(control);
    SetPhase(stats, phase::kPacket);
    int r = 0;
    {
      PhaseTimer timer(Field(stats, &RunStats::packet_us));
      r = av_read_frame(media.format, packet);
    }
    if (r == AVERROR_EOF) break;
    if (r < 0) RaiseDecode();
    if (budget.bytes + packet->size > PacketBudget::kMaxBytes) {
      av_packet_unref(packet);
      break;
    }
    budget.bytes += packet->size;
    ++budget.packets;
    bool last = false;
    if (packet->stream_index == stream_index) {
      // Decoding times rise: once the next one passes the limit, no later
      // packet can be shown at or before it.
      int64_t next_dts = 0;
      last = packet->dts == AV_NOPTS_VALUE || packet->duration <= 0 ||
             __builtin_add_overflow(packet->dts, packet->duration, &next_dts) ||
             next_dts > limit_ts;
      if (packet->dts != AV_NOPTS_VALUE && packet->dts <= limit_ts &&
          (packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE &&
          packet->pts > after_pts && packet->pts <= limit_ts) {
        scan.found = true;
        scan.dts = packet->dts;
        scan.pos = packet->pos;
        packet->flags &= ~AV_PKT_FLAG_DISCARD;
        scan.decoded = DecodeKeyPacket(media, packet, control, stats);
      }
    }
    av_packet_unref(packet);
    if (last) break;
  }
  return scan;
}

// Lists the key packet a scan found as a key frame in the index when the
// index has exactly one entry for it, unlisted so far.
void ListKeyEntry(AVStream* st, const KeyScan& scan) {
  // The demuxer numbers its samples by their place in the index: only that
  // one entry's flags change.
  const int at = av_index_search_timestamp(st, scan.dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
  // The first sample stays unlisted: it marks the index as incomplete for
  // later runs, and a seek before the listed key entries goes to it anyway.
  if (at <= 0 || at != av_index_search_timestamp(st, scan.dts, AVSEEK_FLAG_ANY)) return;
  const AVIndexEntry* entry = avformat_index_get_entry(st, at);
  if (!entry || entry->timestamp != scan.dts || entry->pos != scan.pos ||
      (entry->flags & (AVINDEX_KEYFRAME | AVINDEX_DISCARD_FRAME))) {
    return;
  }
  av_add_index_entry(st, entry->pos, entry->timestamp, entry->size, 0, AVINDEX_KEYFRAME);
}

}  // namespace

bool IndexMayLeaveOutKeyFrames(AVStream* st, const std::string& container) {
  if (container != "mov") return false;
  const AVIndexEntry* first = avformat_index_get_entry(st, 0);
  return first != nullptr && !(first->flags & AVINDEX_KEYFRAME);
}

bool FindUnlistedKeyFrame(MediaObjects& media, int stream_index, const RunControl& control,
                          RunStats* stats, PacketBudget& budget, int64_t limit_ts) {
  AVStream* st = media.format->streams[stream_index];
  // Key packets after the listed key entry at or before the limit count, or
  // from the first sample on when there is none.
  const AVIndexEntry* listed =
      avformat_index_get_entry_from_timestamp(st, limit_ts, AVSEEK_FLAG_BACKWARD);
  const AVIndexEntry* first = avformat_index_get_entry(st, 0);
  if (!first || first->timestamp == AV_NOPTS_VALUE ||
      first->timestamp == std::numeric_limits<int64_t>::min()) {
    return false;
  }
  const int64_t after = listed ? listed->timestamp : first->timestamp - 1;
  if (after >= limit_ts) return false;
  // The last part before the limit first: a later key frame most often lies
  // there, and then the part before it need not be read.
  const int64_t window = av_rescale_q(kKeyScanWindowMs, AVRational{1, 1000}, st->time_base);
  int64_t span = 0;
  const bool long_span = __builtin_sub_overflow(limit_ts, after, &span) || span > window;
  const int64_t from = long_span ? limit_ts - window : after;
  KeyScan scan =
      ScanForKeyPacket(media, stream_index, control, stats, budget, from, after, limit_ts);
  if (!scan.found && from != after) {
    scan = ScanForKeyPacket(media, stream_index, control, stats, budget, after, after, from);
  }
  if (!scan.found) return false;
  ListKeyEntry(st, scan);
  return scan.decoded;
}

}  // namespace preview
