// SPDX-License-Identifier: GPL-2.0-or-later
// HDR highlights are tone-mapped, not clipped: PQ and HLG clips of eight grey
// bands rising from below SDR white to far above it (PQ to 4,000 cd/m2, HLG to
// its 1,000 cd/m2 peak; tests/media/make_hdr_highlights.sh) keep every step
// distinct in the preview, and each band's brightness follows Debian's
// ffmpeg's tone-mapped reference (linear light, Hable's curve). Scaled with a
// colorimetric intent, every band above SDR white comes out the same white.
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>

#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

constexpr int kWidth = 384;  // the clips' size, which the preview keeps
constexpr int kHeight = 216;
constexpr int kBands = 8;
// Each band at least this much brighter than the one below (8-bit luma); the
// reference's smallest step is 7.
constexpr double kMinStep = 3.0;
// Our tone mapping (swscale's perceptual intent) and Hable's curve differ; a
// band's luma stays within this of the reference's. Measured: at most 23 with
// the perceptual intent; 45-78 with the relative colorimetric one, which also
// clips every band from SDR white up to 255.
constexpr double kMaxDifference = 32.0;

using Bands = std::array<double, kBands>;

// Mean BT.601 luma of the middle of each band (half its width, half the
// height), from 8-bit RGB rows.
Bands BandLuma(const unsigned char* rgb) {
  Bands luma{};
  const int band = kWidth / kBands;
  for (int b = 0; b < kBands; ++b) {
    double sum = 0;
    int count = 0;
    for (int y = kHeight / 4; y < kHeight * 3 / 4; ++y) {
      for (int x = b * band + band / 4; x < b * band + band * 3 / 4; ++x) {
        const unsigned char* p = rgb + (static_cast<size_t>(y) * kWidth + x) * 3;
        sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        ++count;
      }
    }
    luma[b] = sum / count;
  }
  return luma;
}

class HdrHighlights : public SessionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HdrHighlights, StepsStayDistinctAndFollowTheToneMappedReference) {
  const std::string name = GetParam();
  const std::string clip = name + ".mkv";
  std::ifstream reference_file(MediaPath(name + ".ref.rgb"), std::ios::binary);
  const std::string reference_rgb{std::istreambuf_iterator<char>(reference_file), {}};
  ASSERT_EQ(reference_rgb.size(), static_cast<size_t>(kWidth) * kHeight * 3) << name;

  ServeMedia(clip);
  ASSERT_EQ(Start(Token(1), clip, 0), "accepted\n");
  const Preview p = ParsePreview(WaitResult(Token(1)));
  ASSERT_TRUE(p.ok);
  const testsupport::JpegRgb picture = testsupport::DecodeJpegRgb(p.jpeg);
  ASSERT_TRUE(picture.ok);
  ASSERT_EQ(picture.width, kWidth);
  ASSERT_EQ(picture.height, kHeight);

  const Bands ours = BandLuma(picture.rgb.data());
  const Bands reference = BandLuma(reinterpret_cast<const unsigned char*>(reference_rgb.data()));
  std::printf("%s band luma (ours / reference):", name.c_str());
  for (int b = 0; b < kBands; ++b) std::printf(" %.1f/%.1f", ours[b], reference[b]);
  std::printf("\n");
  for (int b = 0; b < kBands; ++b) {
    SCOPED_TRACE(b);
    if (b > 0) {
      EXPECT_GE(ours[b] - ours[b - 1], kMinStep) << "a step lost";
    }
    EXPECT_LE(std::fabs(ours[b] - reference[b]), kMaxDifference);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, HdrHighlights,
                         ::testing::Values("hdr_highlights_pq", "hdr_highlights_hlg"),
                         [](const auto& info) { return std::string(info.param).substr(15); });

}  // namespace
}  // namespace sessiontest
