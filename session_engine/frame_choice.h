// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

#include "pipeline/run_stats.h"

namespace preview {

struct OpenMedia;

// The session start run's frame choice: seeks backward to the key frame entry
// at or before time_ms, decodes its first frame and steps back (at most 3
// seeks) while that frame lies after time_ms. On return media.frame holds the
// chosen frame; returns its time (0 <= time <= time_ms), which is also
// recorded in stats.actual_ms; a key frame before the stream start (an MP4 edit
// list that begins after it) counts as 0. Raises DecodeError or RunStopped.
int64_t FindPreviewFrame(OpenMedia& media, int64_t time_ms, RunStats& stats);

// Whether the video's decoder stays open between runs: not for streams larger
// than 1920x1080.
bool KeepsDecoder(const OpenMedia& media);

// Frees the decoder of streams larger than 1920x1080 after their picture (its
// picture buffers stay in media.frame_buffers).
void ApplyLargeStreamRule(OpenMedia& media);

}  // namespace preview
