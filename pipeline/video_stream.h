// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace preview {

// The largest picture either protocol decodes: 4096 x 2160 pixels.
inline constexpr uint64_t kMaxPixels = 8847360;

// At least 1 x 1 and at most kMaxPixels pixels.
bool PictureSizeInRange(int width, int height);

// Index of the first video stream that is not a cover picture; every other
// stream is discarded. The stream must be H.264 or HEVC with a coded size of
// 1x1 up to kMaxPixels pixels. Raises DecodeError otherwise.
int ChooseVideoStream(AVFormatContext* format);

// Start time of the stream in its time base, 0 when unknown.
int64_t StreamStartTs(const AVStream* st);

}  // namespace preview
