// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "pipeline/frame_buffer_pool.h"
#include "pipeline/media_objects.h"
#include "pipeline/run_stats.h"

namespace preview {

// Opens the software video decoder for the stream (key frames only, one
// thread, at most kMaxPixels per picture) into media.decoder, replacing one
// that is there. stats may be null (no timing). With frame_buffers the
// decoder takes its picture buffers from that pool, which must outlive it;
// without, its own. Raises DecodeError and then leaves no decoder in the record.
void OpenDecoder(MediaObjects& media, int stream_index, RunStats* stats,
                 FrameBufferPool* frame_buffers = nullptr);

}  // namespace preview
