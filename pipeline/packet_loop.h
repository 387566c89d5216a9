// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/media_objects.h"
#include "pipeline/run_control.h"
#include "pipeline/run_limits.h"
#include "pipeline/run_stats.h"

namespace preview {

// Packet and byte budget of one run's packet loop, shared by its seek attempts.
struct PacketBudget {
  int32_t packets = 0;
  int64_t bytes = 0;
  static constexpr int32_t kMaxPackets = 160;
  static constexpr int64_t kMaxBytes = kMaxRunBytes;
  // Packets a read-ahead without decoding leaves for a later seek attempt.
  static constexpr int32_t kReservePackets = 8;
};

// Reads and decodes packets until the decoder delivers a frame (left in
// media.frame). Returns false when none came (end of file or 160 packets).
// Packets the demuxer marks discard (before an MP4 edit list) are decoded too.
// stats may be null (no phases or timing). Raises DecodeError or RunStopped.
bool RunPacketLoop(MediaObjects& media, int stream_index, const RunControl& control,
                   RunStats* stats, PacketBudget& budget);

// True for an MP4 track whose index does not list its first sample as a key
// frame: its sync sample table is incomplete (VLC's muxer leaves out every
// other key frame), so it may leave out others too.
bool IndexMayLeaveOutKeyFrames(AVStream* st, const std::string& container);

// For such an index, instead of a backward seek to limit_ts: looks for the
// last key packet (H.264 packets carry the parser's key flag) presented at or
// before limit_ts and after the key entry the seek would go to (after the
// first sample's time when there is none). It reads the stream's packets of
// the last 500 ms before limit_ts first, and the part before them only when
// they hold none, decoding each key packet on its own. The packet found is
// listed as a key frame in the index when the index has exactly one entry for
// it, unlisted so far, so later seeks go to it. Returns true when media.frame
// holds the picture of the packet found; false when there is none (media.frame
// may be empty then: a seek attempt follows). Leaves the read position
// anywhere and the decoder drained. Stops early, without failing, when the
// packet or byte budget would run out (keeping kReservePackets for a seek
// attempt) or at end of file. Raises DecodeError on a read error, RunStopped
// when the run stops.
bool FindUnlistedKeyFrame(MediaObjects& media, int stream_index, const RunControl& control,
                          RunStats* stats, PacketBudget& budget, int64_t limit_ts);

}  // namespace preview
