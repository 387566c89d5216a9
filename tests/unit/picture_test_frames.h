// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "pipeline/media_objects.h"

namespace preview::test {

// The colour tags of a decoded frame.
struct ColourTags {
  const char* name;
  AVColorPrimaries primaries;
  AVColorTransferCharacteristic transfer;
  AVColorSpace matrix;
  AVColorRange range;
};

// The RGB code values of the test picture, top to bottom in four bands: eight
// bars at 100 % (white, yellow, cyan, green, magenta, red, blue, black), the
// same at 75 %, a hue sweep at full saturation darkening downwards, and a grey
// ramp. Any size; the bars are eighths of the width.
std::array<uint8_t, 3> TestPictureRgb(int x, int y, int width, int height);
// The colour of bar `bar` (0..7) of the first band at `level` (255 or 191).
std::array<uint8_t, 3> BarRgb(int bar, int level);

// The test picture as a decoded frame in format (8-bit YUV, "J" formats
// included), its RGB code values encoded with the tags' matrix and range and
// the frame tagged with them. Null on failure; the caller frees it.
AVFrame* MakeTestFrame(int width, int height, AVPixelFormat format, const ColourTags& tags);

// A record holding one video stream and `frame` as its decoded frame (stream
// index 0), ready for MakePreviewResult; takes the frame.
struct InMemoryVideo {
  explicit InMemoryVideo(AVFrame* frame);
  MediaObjects media;
};

// The picture step on video; the JPEG decoded back to RGB (rgb empty on failure).
struct PictureRgb {
  std::string failure;  // "" or the run's failure
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};
PictureRgb MakePicture(InMemoryVideo& video);

}  // namespace preview::test
