// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/allocation_cap.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace preview {

void CapFfmpegAllocations() {
  // FFmpeg keeps the cap in one word of its own; setting the same value again
  // from another service is harmless.
  av_max_alloc(kMaxFfmpegAllocation);
}

}  // namespace preview
