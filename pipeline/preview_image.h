// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/media_objects.h"
#include "pipeline/preview_encoder.h"
#include "pipeline/preview_scale.h"
#include "pipeline/run_control.h"

namespace preview {

// How the preview result is stamped with its time.
struct PictureTime {
  bool from_frame = false;  // legacy: from the frame's best_effort_timestamp
  int64_t actual_ms = 0;    // session: the chosen frame's time, given
  // legacy: the stream time of 0 ms, read right after opening. FFmpeg sets
  // the stream start from the first packet read when the header has none
  // (fragmented MP4), which after a seek is the key frame's own time.
  int64_t start_ts = 0;
};

// The picture step: scales media.frame to fit 384 x 216 (ScaleToPreview),
// encodes it as a JPEG (EncodePreview) and returns "VLP1\n" + milliseconds +
// "\n" + JPEG bytes (StampPreviewResult), checking for a stop before, after
// the scaling and before the stamp. The encoder is opened (as `opening` says)
// before the picture is made: the picture takes its format from it. Leaves
// encoder, scaler, picture and packet in the record; reuses a scaler already
// there. Raises DecodeError or RunStopped.
std::string MakePreviewResult(MediaObjects& media, int stream_index, const RunControl& control,
                              PictureTime time,
                              EncoderOpening opening = EncoderOpening::kByContext);

}  // namespace preview
