// SPDX-License-Identifier: GPL-2.0-or-later
// The picture step on tagged SDR frames made in memory (up to 4096x2160, under
// the add-on's allocation cap): tags that need no conversion give the bytes of
// the same frame with its primaries and transfer unstated; converted primaries
// give the bar colours of the published conversion matrices.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

extern "C" {
#include <libswscale/swscale.h>
}

#include "pipeline/allocation_cap.h"
#include "pipeline/linear_light_conversion.h"
#include "pipeline/picture_source.h"
#include "tests/unit/picture_stderr.h"
#include "tests/unit/picture_test_frames.h"

namespace preview {
namespace {

using test::ColourTags;
using test::InMemoryVideo;
using test::MakePicture;
using test::MakeTestFrame;
using test::PictureRgb;
using test::StderrCapture;

class PictureColoursTest : public ::testing::Test {
 protected:
  // The add-on's cap: the former colour path needed a 70.8 MB buffer at 4096x2160.
  static void SetUpTestSuite() { CapFfmpegAllocations(); }
};

constexpr ColourTags kPalDvd = {"bt470bg/smpte170m/bt470bg", AVCOL_PRI_BT470BG, AVCOL_TRC_SMPTE170M,
                                AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG};
constexpr ColourTags kPhone = {"bt470bg/smpte170m/bt470bg full range", AVCOL_PRI_BT470BG,
                               AVCOL_TRC_SMPTE170M, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG};
constexpr ColourTags kNtsc = {"smpte170m/smpte170m/smpte170m", AVCOL_PRI_SMPTE170M,
                              AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG};
constexpr ColourTags kBt709 = {"bt709/bt709/bt709", AVCOL_PRI_BT709, AVCOL_TRC_BT709,
                               AVCOL_SPC_BT709, AVCOL_RANGE_MPEG};
constexpr ColourTags kBt709Named601 = {"bt709/smpte170m/bt709", AVCOL_PRI_BT709,
                                       AVCOL_TRC_SMPTE170M, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG};
constexpr ColourTags kBt2020 = {"bt2020/bt2020-10/bt2020nc", AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10,
                                AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG};

struct SameCase {
  int width;
  int height;
  AVPixelFormat format;
  ColourTags tags;
};

void PrintTo(const SameCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " " << c.tags.name;
}

class NoConversionTest : public PictureColoursTest,
                         public ::testing::WithParamInterface<SameCase> {};

// Transfers with BT.709's curve and BT.601's 625-line primaries (within the
// JPEG's error of BT.709's) convert nothing: the picture is the frame's with
// primaries and transfer unstated, byte for byte, and swscale says nothing
// (a "J" format used to print "deprecated pixel format used").
TEST_P(NoConversionTest, GivesThePictureOfTheFrameWithoutPrimariesAndTransfer) {
  const SameCase& c = GetParam();
  AVFrame* tagged = MakeTestFrame(c.width, c.height, c.format, c.tags);
  ASSERT_NE(tagged, nullptr);
  AVFrame* plain = av_frame_clone(tagged);
  ASSERT_NE(plain, nullptr);
  plain->color_primaries = AVCOL_PRI_UNSPECIFIED;
  plain->color_trc = AVCOL_TRC_UNSPECIFIED;
  InMemoryVideo tagged_video(tagged);
  InMemoryVideo plain_video(plain);

  StderrCapture capture;
  const PictureRgb picture = MakePicture(tagged_video);
  EXPECT_EQ(capture.Text(), "");
  const PictureRgb reference = MakePicture(plain_video);
  EXPECT_EQ(picture.failure, "");
  ASSERT_FALSE(picture.rgb.empty());
  ASSERT_FALSE(reference.rgb.empty());
  EXPECT_TRUE(picture.rgb == reference.rgb);
}

INSTANTIATE_TEST_SUITE_P(InMemory, NoConversionTest,
                         ::testing::Values(SameCase{720, 576, AV_PIX_FMT_YUV420P, kPalDvd},
                                           SameCase{1920, 1080, AV_PIX_FMT_YUVJ420P, kPhone},
                                           SameCase{4096, 2160, AV_PIX_FMT_YUV420P, kPalDvd},
                                           SameCase{4096, 2160, AV_PIX_FMT_YUV420P, kBt709},
                                           SameCase{4096, 2160, AV_PIX_FMT_YUV420P,
                                                    kBt709Named601}));

using Matrix = std::array<std::array<double, 3>, 3>;

// Published linear-light conversions to BT.709 RGB (D65 white throughout).
constexpr Matrix kSmpteCToBt709 = {{{0.939542, 0.050181, 0.010277},
                                    {0.017772, 0.965793, 0.016435},
                                    {-0.001622, -0.004370, 1.005991}}};
constexpr Matrix kBt2020ToBt709 = {{{1.660491, -0.587641, -0.072850},
                                    {-0.124550, 1.132900, -0.008349},
                                    {-0.018151, -0.100579, 1.118730}}};

// A bar's code values converted through a BT.1886 display (2.4th power),
// clipped to the BT.709 gamut.
std::array<double, 3> Converted(const std::array<uint8_t, 3>& rgb, const Matrix& m) {
  std::array<double, 3> linear{}, out{};
  for (int c = 0; c < 3; ++c) linear[c] = std::pow(rgb[c] / 255.0, 2.4);
  for (int c = 0; c < 3; ++c) {
    const double v = m[c][0] * linear[0] + m[c][1] * linear[1] + m[c][2] * linear[2];
    out[c] = 255.0 * std::pow(std::fmin(std::fmax(v, 0.0), 1.0), 1 / 2.4);
  }
  return out;
}

// Mean colour of the middle half of bar `bar` (of eight) in band `band` (of four).
std::array<double, 3> BarMean(const PictureRgb& p, int band, int bar) {
  std::array<double, 3> sum{};
  int n = 0;
  for (int y = band * p.height / 4 + p.height / 16; y < (band + 1) * p.height / 4 - p.height / 16;
       ++y) {
    for (int x = bar * p.width / 8 + p.width / 32; x < (bar + 1) * p.width / 8 - p.width / 32;
         ++x) {
      for (int c = 0; c < 3; ++c) sum[c] += p.rgb[(static_cast<size_t>(y) * p.width + x) * 3 + c];
      ++n;
    }
  }
  for (double& v : sum) v /= n;
  return sum;
}

struct ConvertedCase {
  int width;
  int height;
  AVPixelFormat format;
  ColourTags tags;
  const Matrix* to_bt709;
  double limit;  // levels
};

void PrintTo(const ConvertedCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " " << c.tags.name;
}

class ConversionTest : public PictureColoursTest,
                       public ::testing::WithParamInterface<ConvertedCase> {};

// The bars at 100 % and 75 % come out as the published matrix puts them.
// Measured: every component within 2.0 levels of it on x86-64 (chroma
// subsampling and the JPEG; the bars are flat); left unconverted, NTSC bars are
// up to 78 levels off, BT.2020 ones up to 45. Limit 4 levels, and 7 where an
// 8-bit frame is shrunk first: swscale's aarch64 8-bit scaler moves flat
// areas by a code value or two (white 235 comes out 234), which the
// conversion carries into the bars (measured within 5.1 levels under
// qemu-user; its unconverted BT.709 bars are up to 8.1 levels off there,
// 4.2 on x86-64). Sources of more than 8 bits and frames of the picture's
// size stay within 1.6 levels on both.
TEST_P(ConversionTest, BarsTakeThePublishedMatrixColours) {
  const ConvertedCase& c = GetParam();
  InMemoryVideo video(MakeTestFrame(c.width, c.height, c.format, c.tags));
  ASSERT_NE(video.media.frame, nullptr);
  StderrCapture capture;
  const PictureRgb picture = MakePicture(video);
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(picture.failure, "");
  ASSERT_FALSE(picture.rgb.empty());
  double worst = 0;
  for (int band = 0; band < 2; ++band) {
    for (int bar = 0; bar < 8; ++bar) {
      const auto expected = Converted(test::BarRgb(bar, band == 0 ? 255 : 191), *c.to_bt709);
      const auto got = BarMean(picture, band, bar);
      for (int k = 0; k < 3; ++k) worst = std::fmax(worst, std::fabs(got[k] - expected[k]));
    }
  }
  std::printf("%s: bars within %.2f levels of the matrix\n", c.tags.name, worst);
  EXPECT_LE(worst, c.limit);
  // Nothing of the source's size stays with the record: the scaler source and
  // the shrunk picture are dropped after the picture.
  ASSERT_NE(video.media.source, nullptr);
  ASSERT_NE(video.media.shrunk, nullptr);
  EXPECT_EQ(video.media.source->buf[0], nullptr);
  EXPECT_EQ(video.media.shrunk->buf[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    InMemory, ConversionTest,
    ::testing::Values(ConvertedCase{720, 576, AV_PIX_FMT_YUV420P, kNtsc, &kSmpteCToBt709, 7.0},
                      ConvertedCase{4096, 2160, AV_PIX_FMT_YUV420P, kNtsc, &kSmpteCToBt709, 7.0},
                      ConvertedCase{4096, 2160, AV_PIX_FMT_YUV420P, kBt2020, &kBt2020ToBt709, 7.0},
                      ConvertedCase{1920, 1080, AV_PIX_FMT_YUV420P10, kBt2020, &kBt2020ToBt709,
                                    4.0},
                      ConvertedCase{720, 576, AV_PIX_FMT_YUV420P10, kNtsc, &kSmpteCToBt709, 4.0},
                      ConvertedCase{384, 216, AV_PIX_FMT_YUV420P, kNtsc, &kSmpteCToBt709, 4.0}));

// The pipeline takes BT.601 625-line primaries as BT.709's; the conversion
// itself handles them, and their matrix's zero terms (light a hair below 0
// after the matrix) come out as black (they came out as 255 when the output
// table's index overflowed). Measured within 3.0 levels; limit 4.
TEST_F(PictureColoursTest, ConversionOfPalPrimariesTakesThePublishedMatrix) {
  constexpr Matrix kEbuToBt709 = {
      {{1.044043, -0.044043, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.011793, 0.988207}}};
  AVFrame* small = MakeTestFrame(384, 216, AV_PIX_FMT_YUV420P, kPalDvd);
  AVFrame* picture = av_frame_alloc();
  AVFrame* rgb = av_frame_alloc();
  SwsContext* to_rgb = sws_alloc_context();
  ASSERT_TRUE(small && picture && rgb && to_rgb);
  picture->width = rgb->width = 384;
  picture->height = rgb->height = 216;
  picture->format = AV_PIX_FMT_YUV420P;
  TagJpegColours(picture);
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->colorspace = AVCOL_SPC_RGB;
  rgb->color_range = AVCOL_RANGE_JPEG;
  rgb->color_primaries = AVCOL_PRI_BT709;
  rgb->color_trc = AVCOL_TRC_BT709;
  ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
  ASSERT_EQ(av_frame_get_buffer(rgb, 0), 0);
  LinearLightConversion conversion;
  ASSERT_TRUE(conversion.Convert(small, picture));
  ASSERT_GE(sws_scale_frame(to_rgb, rgb, picture), 0);
  PictureRgb out{"", 384, 216, {}};
  for (int y = 0; y < 216; ++y) {
    const uint8_t* row = rgb->data[0] + static_cast<ptrdiff_t>(y) * rgb->linesize[0];
    out.rgb.insert(out.rgb.end(), row, row + 3 * 384);
  }
  double worst = 0;
  for (int band = 0; band < 2; ++band) {
    for (int bar = 0; bar < 8; ++bar) {
      const auto expected = Converted(test::BarRgb(bar, band == 0 ? 255 : 191), kEbuToBt709);
      const auto got = BarMean(out, band, bar);
      for (int k = 0; k < 3; ++k) worst = std::fmax(worst, std::fabs(got[k] - expected[k]));
    }
  }
  std::printf("bt470bg conversion: bars within %.2f levels of the matrix\n", worst);
  EXPECT_LE(worst, 4.0);
  sws_freeContext(to_rgb);
  av_frame_free(&rgb);
  av_frame_free(&picture);
  av_frame_free(&small);
}

// The record's scalers move to the next video (the session engine keeps them);
// a moved-from conversion must build its tables again, not use none.
TEST_F(PictureColoursTest, MovedScalersKeepConverting) {
  InMemoryVideo first(MakeTestFrame(720, 576, AV_PIX_FMT_YUV420P, kNtsc));
  InMemoryVideo second(MakeTestFrame(720, 576, AV_PIX_FMT_YUV420P, kNtsc));
  ASSERT_NE(first.media.frame, nullptr);
  ASSERT_NE(second.media.frame, nullptr);
  const PictureRgb before = MakePicture(first);
  ASSERT_FALSE(before.rgb.empty());
  second.media.scalers = std::move(first.media.scalers);
  const PictureRgb moved = MakePicture(second);
  const PictureRgb left = MakePicture(first);
  EXPECT_TRUE(moved.rgb == before.rgb);
  EXPECT_TRUE(left.rgb == before.rgb);
}

}  // namespace
}  // namespace preview
