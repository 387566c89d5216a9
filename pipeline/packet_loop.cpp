// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/packet_loop.h"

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

// True means a decoded picture is in media.frame; false means the file or the packet budget ended
// without one. Errors, a stop and too many bytes raise instead. The caller owns budget, so its
// counts carry over if it is passed in again.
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
    // End of file is no error here, since the decoder may still hold a frame to drain.
    if (r < 0 && r != AVERROR_EOF) RaiseDecode();
    const bool end_of_file = r == AVERROR_EOF;

    bool key = false;
    if (!end_of_file) {
      // Bytes of every stream count, including packets that are then skipped.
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
        // Draining ends the decoder's input: it needs a flush before it takes further packets.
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
    // The budget is tested after decoding, so a frame from the last allowed packet still counts.
    if (++budget.packets >= PacketBudget::kMaxPackets || have_frame) return have_frame;
  }
}

}  // namespace preview
