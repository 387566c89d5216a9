// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

#include "pipeline/media_objects.h"
#include "pipeline/run_control.h"

namespace preview {

// Fits a W x H frame with sample aspect ratio sar into 384 x 216 keeping its
// display aspect ratio, never enlarging. Returns false when a side would be
// below 2 pixels or the aspect ratio is not a positive finite number. The
// caller rounds each side down to even.
bool FitPreviewSize(int32_t width, int32_t height, AVRational sar, int32_t* out_width,
                    int32_t* out_height);

// How the preview result is stamped with its time.
struct PictureTime {
  bool from_frame = false;  // legacy: from the frame's best_effort_timestamp
  int64_t actual_ms = 0;    // session: the chosen frame's time, given
  // legacy: the stream time of 0 ms, read right after opening. FFmpeg sets
  // the stream start from the first packet read when the header has none
  // (fragmented MP4), which after a seek is the key frame's own time.
  int64_t start_ts = 0;
};

// Scales media.frame to fit 384 x 216, encodes it as a JPEG (fixed quantiser)
// and returns "VLP1\n" + milliseconds + "\n" + JPEG bytes. Leaves encoder,
// scaler, picture and packet in the record; reuses a scaler already there. Raises DecodeError or
// RunStopped.
std::string MakePreviewResult(MediaObjects& media, int stream_index, const RunControl& control,
                              PictureTime time);

}  // namespace preview
