// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The second job of the picture step: the MJPEG encoder, opened for the
// picture size before the picture is made, and the one JPEG it gives.

#include <string_view>

#include "pipeline/media_objects.h"

namespace preview {

// How avcodec_open2 gets the codec. The session run relies on the context
// remembering the codec it was made for; the legacy run checks that the codec
// exists and names it again. Either way a build without MJPEG fails the open.
enum class EncoderOpening { kByContext, kNamed };

// Frees any encoder in media.encoder and opens a fresh MJPEG encoder there for
// a width x height picture (YUV 4:2:0, full range, fixed quantiser 5, one
// thread, time base 1/25). Raises DecodeError.
void OpenPreviewEncoder(MediaObjects& media, int width, int height, EncoderOpening opening);

// Encodes media.picture with media.encoder into media.packet and returns the
// JPEG, a view of the packet. Raises DecodeError when the encoder refuses the
// picture, gives no packet at once, or the JPEG is below 100 or above 524288
// bytes.
std::string_view EncodePreview(MediaObjects& media);

}  // namespace preview
