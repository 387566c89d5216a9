// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>

namespace preview {

// The largest single allocation our FFmpeg copy may make (64 MiB). The
// largest legitimate ones are a decoded 4096 x 2160 10-bit picture plane
// (4096 x 2160 x 2 bytes, about 17 MiB with FFmpeg's padding) and the index
// of one MP4 track, one 24-byte entry per sample: a 3-hour track at 60
// frames per second is 648,000 samples, 15 MiB (a 48 kHz AAC track half of
// that). The cap leaves four times that, and a hostile file (a sample table
// that claims hundreds of millions of samples, a box that asks for a 2 GB
// reallocation) gets an allocation failure instead of gigabytes.
inline constexpr size_t kMaxFfmpegAllocation = size_t{64} << 20;

// Sets kMaxFfmpegAllocation as FFmpeg's allocation cap (av_max_alloc). Our
// FFmpeg is private to the library, so the cap touches nothing of the host's.
// Idempotent; called when the service is created, before any FFmpeg work.
void CapFfmpegAllocations();

}  // namespace preview
