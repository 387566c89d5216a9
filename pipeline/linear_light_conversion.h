// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace preview {

// Converts a small planar 8-bit RGB picture (AV_PIX_FMT_GBRP, full range) from
// its stated SDR primaries and transfer to the picture's BT.709 ones the way
// players do: each component through the source's reference display curve to
// linear light, a 3x3 matrix (Bradford white adaptation where the white points
// differ), clipped to the BT.709 gamut, and back through BT.1886. It replaces
// swscale's colour-managed path for SDR sources, whose 65x65x65 gamut-mapping
// table alone costs seconds of CPU, by tables of 4,353 entries (about 0.1 ms to
// build) and a pass over the picture (about 0.5 ms at 384x216).
class LinearLightConversion {
 public:
  // Whether these colours can be converted here: primaries libavutil describes
  // (unspecified: BT.709) and an SDR transfer with a reference display curve in
  // libavutil (not PQ, HLG, the logarithmic curves or SMPTE 428's XYZ).
  static bool Handles(AVColorPrimaries primaries, AVColorTransferCharacteristic transfer);

  // Converts picture in place and tags it BT.709 (primaries and transfer).
  // Rebuilds the tables when the picture's colours differ from the last
  // call's. Returns false for a picture it does not handle.
  bool Apply(AVFrame* picture);

 private:
  bool Prepare(AVColorPrimaries primaries, AVColorTransferCharacteristic transfer);

  static constexpr int kOutputSteps = 4096;

  AVColorPrimaries primaries_ = AVCOL_PRI_RESERVED0;
  AVColorTransferCharacteristic transfer_ = AVCOL_TRC_RESERVED0;
  std::array<std::array<float, 3>, 3> matrix_{};
  // Code value -> linear light (0..1).
  std::array<float, 256> to_linear_{};
  // sqrt(linear light) in kOutputSteps steps -> BT.1886 code value: the square
  // root spreads the steps where the inverse curve is steep, near black.
  std::array<uint8_t, kOutputSteps + 1> from_linear_{};
};

}  // namespace preview
