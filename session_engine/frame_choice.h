// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

#include "session_engine/media_objects.h"
#include "session_engine/run_control.h"
#include "session_engine/run_stats.h"

namespace preview {

struct OpenMedia;

// Index of the first video stream that is not a cover picture; every other
// stream is discarded. The stream must be H.264 or HEVC with a coded size of
// 1x1 up to 8847360 pixels. Raises "decode" otherwise.
int ChooseVideoStream(AVFormatContext* format);

// Start time of the stream in its time base, 0 when unknown.
int64_t StreamStartTs(const AVStream* st);

// Opens the software video decoder for the stream (key frames only, one
// thread). stats may be null (no timing). Raises "decode".
void OpenDecoder(MediaObjects& media, int stream_index, RunStats* stats);

// Packet and byte budget of one run's packet loop.
struct PacketBudget {
  int32_t packets = 0;
  int64_t bytes = 0;
  static constexpr int32_t kMaxPackets = 160;
  static constexpr int64_t kMaxBytes = 8388608;
};

// Reads and decodes packets until the decoder delivers a frame (left in
// media.frame). Returns false when none came (end of file or 160 packets).
// stats may be null. Raises "decode" or "stopped".
bool RunPacketLoop(MediaObjects& media, int stream_index, const RunControl& control,
                   RunStats* stats, PacketBudget& budget);

// Session start run: seeks backward, decodes the first key frame, steps back
// (at most 3 seeks) until it is not after time_ms. On return media.frame holds
// the chosen frame and stats.actual_ms its time (0 <= actual_ms <= time_ms).
void FindPreviewFrame(OpenMedia& media, int64_t time_ms, RunStats& stats);

// Frees the decoder of streams larger than 1920x1080 after their picture.
void ApplyLargeStreamRule(OpenMedia& media);

}  // namespace preview
