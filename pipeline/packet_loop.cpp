// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/packet_loop.h"

#include <limits>

#include "pipeline/run_error.h"

namespace preview {

namespace {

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

// Reads the stream's packets from the sample at or before from_ts up to the
// first whose decoding time passes limit_ts, without decoding. Returns the
// last key packet presented after after_pts and at or before limit_ts (its
// dts and position in *key_dts, *key_pos), false when none. Stops early,
// without failing, when the budgets would run out.
bool ScanForKeyPacket(MediaObjects& media, int stream_index, const RunControl& control,
                      RunStats* stats, PacketBudget& budget, int64_t from_ts, int64_t after_pts,
                      int64_t limit_ts, int64_t* key_dts, int64_t* key_pos) {
  SetPhase(stats, phase::kSeek);
  if (av_seek_frame(media.format, stream_index, from_ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) <
      0) {
    return false;
  }
  AVPacket* packet = media.packet;
  bool found = false;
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
      last = packet->dts == AV_NOPTS_VALUE || packet->duration <= 0 ||
             packet->dts > limit_ts - packet->duration;
      if (packet->dts != AV_NOPTS_VALUE && packet->dts <= limit_ts &&
          (packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE &&
          packet->pts > after_pts && packet->pts <= limit_ts) {
        *key_pos = packet->pos;
        *key_dts = packet->dts;
        found = true;
      }
    }
    av_packet_unref(packet);
    if (last) break;
  }
  return found;
}

}  // namespace

bool IndexMayLeaveOutKeyFrames(AVStream* st, const std::string& container) {
  if (container != "mov") return false;
  const AVIndexEntry* first = avformat_index_get_entry(st, 0);
  return first != nullptr && !(first->flags & AVINDEX_KEYFRAME);
}

bool ListLaterKeyFrame(MediaObjects& media, int stream_index, const RunControl& control,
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
  const int64_t from = limit_ts - after > window ? limit_ts - window : after;
  int64_t key_dts = AV_NOPTS_VALUE;
  int64_t key_pos = -1;
  bool found = ScanForKeyPacket(media, stream_index, control, stats, budget, from, after, limit_ts,
                                &key_dts, &key_pos);
  if (!found && from != after) {
    found = ScanForKeyPacket(media, stream_index, control, stats, budget, after, after, from,
                             &key_dts, &key_pos);
  }
  if (!found || key_dts == AV_NOPTS_VALUE || key_pos < 0) return false;

  // Only an entry that is the index's one entry at that time and position is
  // changed: the demuxer numbers its samples by their place in the index.
  const int at = av_index_search_timestamp(st, key_dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
  // The first sample stays unlisted: it marks the index as incomplete for
  // later runs, and a seek before the listed key entries goes to it anyway.
  if (at <= 0 || at != av_index_search_timestamp(st, key_dts, AVSEEK_FLAG_ANY)) return false;
  const AVIndexEntry* entry = avformat_index_get_entry(st, at);
  if (!entry || entry->timestamp != key_dts || entry->pos != key_pos ||
      (entry->flags & (AVINDEX_KEYFRAME | AVINDEX_DISCARD_FRAME))) {
    return false;
  }
  return av_add_index_entry(st, entry->pos, entry->timestamp, entry->size, 0, AVINDEX_KEYFRAME) ==
         at;
}

}  // namespace preview
