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
// list that begins after it) counts as 0. A time before the stream's first key
// frame shows that key frame, with its own (later) time; *first_key, when
// given, tells whether that happened. Raises DecodeError or RunStopped.
int64_t FindPreviewFrame(OpenMedia& media, int64_t time_ms, RunStats& stats,
                         bool* first_key = nullptr);

// Whether the video's decoder stays open between runs: not for streams larger
// than 1920x1080.
bool KeepsDecoder(const OpenMedia& media);

// Opens the run's decoder; one that is freed after its picture takes its
// picture buffers from media.frame_buffers, so that the next one reuses them.
void OpenRunDecoder(OpenMedia& media, RunStats& stats);

// Frees the decoder of streams larger than 1920x1080 after their picture. Its
// picture buffers stay in media.frame_buffers when they fit kMaxKeptFrameBytes
// (one 8-bit picture up to 4096x2160, 12.0-12.8 MiB), and are freed with it
// otherwise (10-bit pictures of that size take 24-26 MiB: kept, an open video
// would hold more than the 32 MiB the add-on's memory goal allows one).
void ApplyLargeStreamRule(OpenMedia& media);
inline constexpr int64_t kMaxKeptFrameBytes = int64_t{16} << 20;

}  // namespace preview
