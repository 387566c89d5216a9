// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The first job of the picture step: the decoded frame fitted to the preview
// box as it is shown, and scaled, its colours converted and turned upright
// into the picture that the encoder takes.

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "pipeline/display_orientation.h"
#include "pipeline/media_objects.h"

namespace preview {

// The preview box: every picture fits it (protocol 1's capabilities reply
// announces it as max_width and max_height).
inline constexpr int32_t kPreviewBoxWidth = 384;
inline constexpr int32_t kPreviewBoxHeight = 216;

// Fits a W x H frame with sample aspect ratio sar into 384 x 216 keeping its
// display aspect ratio, never enlarging. Returns false when a side would be
// below 2 pixels or the aspect ratio is not a positive finite number. The
// caller rounds each side down to even.
bool FitPreviewSize(int32_t width, int32_t height, AVRational sar, int32_t* out_width,
                    int32_t* out_height);

// The picture as shown: its even size and the turn from the stored frame.
struct PreviewGeometry {
  int width = 0;
  int height = 0;
  DisplayOrientation orientation;
};

// The geometry of media.frame, a frame of stream stream_index: the box holds
// the picture as shown, so a quarter turn swaps the frame's sides. Raises
// DecodeError when the frame does not fit.
PreviewGeometry FitFrameToPreview(MediaObjects& media, int stream_index);

// Fills media.picture (the encoder's pixel format and quality, JPEG colours)
// from media.frame: scaled, in the picture's colours, turned upright. Uses
// media.source and, when needed, media.shrunk and media.scaled, and keeps the
// scalers in media.scalers for the next picture. Raises DecodeError.
void ScaleToPreview(MediaObjects& media, const PreviewGeometry& geometry,
                    const AVCodecContext& encoder);

}  // namespace preview
