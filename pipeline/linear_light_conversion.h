// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace preview {

// Converts a small picture in an SDR source's colours to the preview picture's
// (full-range BT.601 matrix JPEG YUV 4:2:0, BT.709 primaries and transfer) the
// way players do: to R'G'B' by the source's matrix and range, each component
// through the source's reference display curve to linear light, a 3x3 matrix to
// BT.709 primaries (Bradford white adaptation where the white points differ),
// clipped to the BT.709 gamut, back through BT.1886, and to the picture's
// Y'CbCr with each chroma sample the mean of its 2 x 2 pixels (which share one
// chroma sample on the way in). It replaces
// swscale's colour-managed path for SDR sources, whose 65x65x65 gamut-mapping
// table alone costs seconds of CPU, by tables of 7,427 entries and one pass
// over the picture (measured on a busy 2-core machine: 0.5 ms of CPU to build
// the tables, 0.7 ms for a 384x216 picture; `colour_bench conversion`).
class LinearLightConversion {
 public:
  // Whether a frame with these colours can be converted here: primaries
  // libavutil describes (unspecified: BT.709), an SDR transfer with a reference
  // display curve in libavutil (not PQ, HLG, the logarithmic curves or SMPTE
  // 428's XYZ; unspecified: BT.709) and a Y'CbCr matrix with luma coefficients
  // (BT.601, BT.709, FCC, SMPTE 240M, BT.2020 non-constant luminance).
  static bool Handles(const AVFrame* frame);

  // Converts small (AV_PIX_FMT_YUV420P in the source's colours: the frame
  // shrunk as for an untagged one) into picture (AV_PIX_FMT_YUV420P, the same
  // even size, buffers allocated). Rebuilds the
  // tables when small's colours differ from the last call's. Returns false
  // when the frames are not as described.
  bool Convert(const AVFrame* small, AVFrame* picture);

 private:
  bool Prepare(const AVFrame* small);

  static constexpr int kInputSteps = 1024;
  // The output table is indexed by a linear value's float bits: 256 steps for
  // each of the 24 octaves below 1.0 (steps of 0.4 % in light, under 0.2 code
  // values), below them 0, above 1.0 the top.
  static constexpr int kOutputOctaves = 24;
  static constexpr int kOutputStepBits = 8;
  static constexpr int kOutputSize = (kOutputOctaves << kOutputStepBits) + 2;
  // The float bits of 2^-kOutputOctaves, and the shift that leaves an octave's
  // exponent and the top kOutputStepBits bits of its mantissa.
  static constexpr int32_t kLowestLightBits = (127 - kOutputOctaves) << 23;
  static constexpr int kOutputShift = 23 - kOutputStepBits;

  AVColorPrimaries primaries_ = AVCOL_PRI_RESERVED0;
  AVColorTransferCharacteristic transfer_ = AVCOL_TRC_RESERVED0;
  AVColorSpace matrix_space_ = AVCOL_SPC_RESERVED;
  AVColorRange range_ = AVCOL_RANGE_UNSPECIFIED;
  // Built on first use, on the heap: about 34 KB, and a record holding this
  // object lives on a run's stack in the legacy engine.
  struct Tables {
    // Source code values -> R'G'B' in steps of to_linear (R = luma[Y] +
    // cr_to_r[Cr], G = luma[Y] + cb_to_g[Cb] + cr_to_g[Cr], B = luma[Y] +
    // cb_to_b[Cb]; the rounding half step is in luma).
    std::array<float, 256> luma, cr_to_r, cb_to_g, cr_to_g, cb_to_b;
    // Linear source RGB -> linear BT.709 RGB.
    std::array<std::array<float, 3>, 3> primaries_matrix;
    // R'G'B' in kInputSteps steps -> linear light (0..1).
    std::array<float, kInputSteps + 1> to_linear;
    // Linear light by its float bits -> BT.1886 code value (0..255): steps
    // even in the logarithm of light, fine where the inverse curve is steep.
    std::array<float, kOutputSize> from_linear;
  };
  std::unique_ptr<Tables> tables_;
};

}  // namespace preview
