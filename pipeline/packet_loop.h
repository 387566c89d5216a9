// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

#include "pipeline/media_objects.h"
#include "pipeline/run_control.h"
#include "pipeline/run_stats.h"

namespace preview {

// Packet and byte budget of one run's packet loop, shared by its seek attempts.
struct PacketBudget {
  int32_t packets = 0;
  int64_t bytes = 0;
  static constexpr int32_t kMaxPackets = 160;
  static constexpr int64_t kMaxBytes = 8388608;
};

// Reads and decodes packets until the decoder delivers a frame (left in
// media.frame). Returns false when none came (end of file or 160 packets).
// stats may be null (no phases or timing). Raises DecodeError or RunStopped.
bool RunPacketLoop(MediaObjects& media, int stream_index, const RunControl& control,
                   RunStats* stats, PacketBudget& budget);

}  // namespace preview
