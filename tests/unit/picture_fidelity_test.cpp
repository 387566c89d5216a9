// SPDX-License-Identifier: GPL-2.0-or-later
// The picture step against reference pictures made by Debian's ffmpeg: colour
// bars in BT.709, HDR10 and HLG (hue and saturation per bar, which do not depend
// on the tone curve), turned videos (size and layout) and interlaced motion
// (no combing); and, for untagged pictures, the same bytes as a plain scale.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "pipeline/packet_loop.h"
#include "pipeline/preview_image.h"
#include "pipeline/preview_result.h"
#include "tests/support/jpeg_check.h"
#include "tests/unit/local_media.h"
#include "tests/unit/picture_stderr.h"

namespace preview {
namespace {

using test::LocalMedia;
using test::StderrCapture;
using testsupport::DecodeJpegRgb;
using testsupport::JpegRgb;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes the key frame at the start into media.frame.
void DecodeFirstKeyFrame(LocalMedia& local) {
  test::SeekBackward(local.media, local.stream_index, 0);
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  PacketBudget budget;
  ASSERT_TRUE(RunPacketLoop(local.media, local.stream_index, control, nullptr, budget));
}

// The picture of the decoded frame, decoded back to RGB; stderr_text receives
// what the picture step wrote to stderr.
JpegRgb PictureOf(LocalMedia& local, std::string* stderr_text = nullptr) {
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  StderrCapture capture;
  const std::string result =
      MakePreviewResult(local.media, local.stream_index, control, PictureTime{false, 0});
  const std::string text = capture.Text();
  if (stderr_text) *stderr_text = text;
  const auto parsed = ParsePreviewResult(result);
  return parsed ? DecodeJpegRgb(parsed->jpeg) : JpegRgb{};
}

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// Mean colour of the middle half (both ways) of bar `bar` of six equal bars.
Rgb BarMean(const unsigned char* rgb, int width, int height, int bar) {
  const int x0 = bar * width / 6 + width / 24;
  const int x1 = (bar + 1) * width / 6 - width / 24;
  Rgb sum;
  int n = 0;
  for (int y = height / 4; y < 3 * height / 4; ++y) {
    for (int x = x0; x < x1; ++x) {
      const unsigned char* p = rgb + (static_cast<size_t>(y) * width + x) * 3;
      sum.r += p[0];
      sum.g += p[1];
      sum.b += p[2];
      ++n;
    }
  }
  return Rgb{sum.r / n, sum.g / n, sum.b / n};
}

// HSV hue in degrees and saturation in 0..1.
void HueSaturation(Rgb c, double* hue, double* saturation) {
  const double hi = std::max({c.r, c.g, c.b});
  const double lo = std::min({c.r, c.g, c.b});
  const double span = hi - lo;
  *saturation = hi > 0 ? span / hi : 0;
  double h = 0;
  if (span > 0) {
    if (hi == c.r) {
      h = std::fmod((c.g - c.b) / span + 6.0, 6.0);
    } else if (hi == c.g) {
      h = (c.b - c.r) / span + 2.0;
    } else {
      h = (c.r - c.g) / span + 4.0;
    }
  }
  *hue = 60.0 * h;
}

double HueDistance(double a, double b) {
  const double d = std::fabs(a - b);
  return std::min(d, 360.0 - d);
}

struct BarsCase {
  const char* file;
  const char* reference;
  double max_mean_hue_error;    // degrees, over the six bars
  double min_saturation_ratio;  // mean saturation against the reference's
};

void PrintTo(const BarsCase& c, std::ostream* os) {
  *os << c.file;
}

class ColourBarsTest : public ::testing::TestWithParam<BarsCase> {};

// Hue and saturation per bar against the reference (measured; the former step,
// which wrote every picture as BT.601 SDR, reproduced with Debian's ffmpeg):
//   BT.709: mean hue error 0.15 degrees (former 3.0), saturation ratio 1.00 (0.98)
//   HDR10:  4.0 (13.0), 0.83 (0.52)
//   HLG:    5.0 (11.0), 0.70 (0.66): HLG is made to look acceptable on SDR
//           screens, so its saturation does not tell the two apart; its hue does.
TEST_P(ColourBarsTest, HueAndSaturationPerBarFollowTheReference) {
  const BarsCase& c = GetParam();
  LocalMedia local(c.file);
  DecodeFirstKeyFrame(local);
  std::string errors;
  const JpegRgb picture = PictureOf(local, &errors);
  EXPECT_EQ(errors, "");
  ASSERT_TRUE(picture.ok);
  ASSERT_EQ(picture.width, 384);
  ASSERT_EQ(picture.height, 216);
  const std::string reference = ReadFile(testmedia::MediaPath(c.reference));
  ASSERT_EQ(reference.size(), 384u * 216u * 3u);

  double hue_error = 0, saturation = 0, ref_saturation = 0;
  for (int bar = 0; bar < 6; ++bar) {
    double hue = 0, sat = 0, ref_hue = 0, ref_sat = 0;
    HueSaturation(BarMean(picture.rgb.data(), 384, 216, bar), &hue, &sat);
    HueSaturation(BarMean(reinterpret_cast<const unsigned char*>(reference.data()), 384, 216, bar),
                  &ref_hue, &ref_sat);
    hue_error += HueDistance(hue, ref_hue) / 6;
    saturation += sat / 6;
    ref_saturation += ref_sat / 6;
  }
  std::printf("%s: mean hue error %.2f degrees, saturation %.3f (reference %.3f)\n", c.file,
              hue_error, saturation, ref_saturation);
  EXPECT_LE(hue_error, c.max_mean_hue_error);
  EXPECT_GE(saturation, c.min_saturation_ratio * ref_saturation);
}

INSTANTIATE_TEST_SUITE_P(
    GeneratedMedia, ColourBarsTest,
    ::testing::Values(BarsCase{"bars_bt709.mkv", "bars_bt709.ref.rgb", 1.5, 0.9},
                      BarsCase{"bars_hdr10.mkv", "bars_hdr10.ref.rgb", 8.0, 0.7},
                      BarsCase{"bars_hdr10.mp4", "bars_hdr10.ref.rgb", 8.0, 0.7},
                      BarsCase{"bars_hlg.mkv", "bars_hlg.ref.rgb", 8.0, 0.6},
                      BarsCase{"bars_hlg.mp4", "bars_hlg.ref.rgb", 8.0, 0.6}));

// The scale of the former picture step: the frame as it is, written as
// full-range BT.601 whatever it says, into a frame like media.picture.
void PlainScale(const AVFrame* frame, const AVFrame* like, std::vector<uint8_t> planes[3]) {
  SwsContext* scaler = sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), like->width,
      like->height, AV_PIX_FMT_YUVJ420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  ASSERT_NE(scaler, nullptr);
  AVFrame* out = av_frame_alloc();
  out->width = like->width;
  out->height = like->height;
  out->format = AV_PIX_FMT_YUVJ420P;
  ASSERT_EQ(av_frame_get_buffer(out, 32), 0);
  EXPECT_EQ(
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize),
      like->height);
  for (int p = 0; p < 3; ++p) {
    const int w = p ? like->width / 2 : like->width;
    const int h = p ? like->height / 2 : like->height;
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = out->data[p] + static_cast<ptrdiff_t>(y) * out->linesize[p];
      planes[p].insert(planes[p].end(), row, row + w);
    }
  }
  av_frame_free(&out);
  sws_freeContext(scaler);
}

void PicturePlanes(const AVFrame* picture, std::vector<uint8_t> planes[3]) {
  for (int p = 0; p < 3; ++p) {
    const int w = p ? picture->width / 2 : picture->width;
    const int h = p ? picture->height / 2 : picture->height;
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = picture->data[p] + static_cast<ptrdiff_t>(y) * picture->linesize[p];
      planes[p].insert(planes[p].end(), row, row + w);
    }
  }
}

void ClearColourTags(AVFrame* frame) {
  frame->color_range = AVCOL_RANGE_UNSPECIFIED;
  frame->color_primaries = AVCOL_PRI_UNSPECIFIED;
  frame->color_trc = AVCOL_TRC_UNSPECIFIED;
  frame->colorspace = AVCOL_SPC_UNSPECIFIED;
  frame->chroma_location = AVCHROMA_LOC_UNSPECIFIED;
}

TEST(UntaggedPicture, StandardDefinitionGivesTheBytesOfAPlainScale) {
  for (const char* file : {"h264_small.mkv", "anamorphic_720x576.mkv", "hevc10_small.mkv"}) {
    SCOPED_TRACE(file);
    LocalMedia local(file);
    DecodeFirstKeyFrame(local);
    ClearColourTags(local.media.frame);
    std::string errors;
    ASSERT_TRUE(PictureOf(local, &errors).ok);
    EXPECT_EQ(errors, "");
    std::vector<uint8_t> ours[3], plain[3];
    PicturePlanes(local.media.picture, ours);
    PlainScale(local.media.frame, local.media.picture, plain);
    for (int p = 0; p < 3; ++p) EXPECT_TRUE(ours[p] == plain[p]) << "plane " << p;
  }
}

// Untagged pictures get the matrix players assume from their size: BT.709 for
// HD (wider than 1024 or from 600 lines), BT.601 below.
TEST(UntaggedPicture, MatrixFollowsThePictureSize) {
  struct Case {
    const char* file;
    AVColorSpace assumed;
  };
  for (const Case& c :
       {Case{"turned_180.mp4", AVCOL_SPC_SMPTE170M}, Case{"bars_bt709.mkv", AVCOL_SPC_BT709}}) {
    SCOPED_TRACE(c.file);
    LocalMedia local(c.file);
    DecodeFirstKeyFrame(local);
    ClearColourTags(local.media.frame);
    ASSERT_TRUE(PictureOf(local).ok);
    std::vector<uint8_t> untagged[3], tagged[3], other[3];
    PicturePlanes(local.media.picture, untagged);
    local.media.frame->colorspace = c.assumed;
    ASSERT_TRUE(PictureOf(local).ok);
    PicturePlanes(local.media.picture, tagged);
    local.media.frame->colorspace =
        c.assumed == AVCOL_SPC_BT709 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
    ASSERT_TRUE(PictureOf(local).ok);
    PicturePlanes(local.media.picture, other);
    for (int p = 0; p < 3; ++p) EXPECT_TRUE(untagged[p] == tagged[p]) << "plane " << p;
    // The matrix matters for this picture: the other one changes the chroma.
    EXPECT_FALSE(untagged[1] == other[1] && untagged[2] == other[2]);
  }
}

struct TurnedCase {
  const char* file;
  const char* reference;
  int width;
  int height;
};

void PrintTo(const TurnedCase& c, std::ostream* os) {
  *os << c.file;
}

double Luma(const unsigned char* p) {
  return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// Mean absolute difference of the mean luma of 8 x 8 cells covering both
// pictures (same size).
double CellLumaDifference(const unsigned char* a, const unsigned char* b, int width, int height) {
  constexpr int kCells = 8;
  double total = 0;
  for (int cy = 0; cy < kCells; ++cy) {
    for (int cx = 0; cx < kCells; ++cx) {
      double sa = 0, sb = 0;
      int n = 0;
      for (int y = cy * height / kCells; y < (cy + 1) * height / kCells; ++y) {
        for (int x = cx * width / kCells; x < (cx + 1) * width / kCells; ++x) {
          const size_t i = (static_cast<size_t>(y) * width + x) * 3;
          sa += Luma(a + i);
          sb += Luma(b + i);
          ++n;
        }
      }
      total += std::fabs(sa - sb) / n;
    }
  }
  return total / (kCells * kCells);
}

class TurnedVideoTest : public ::testing::TestWithParam<TurnedCase> {};

// The box fits the turned size, and the picture is laid out as ffmpeg turns it:
// cell difference measured 0.9-2.6 when turned, 96-97 when not turned or turned
// the wrong way (the Matroska roll read the other way round); limit 8.
TEST_P(TurnedVideoTest, PictureIsUpright) {
  const TurnedCase& c = GetParam();
  LocalMedia local(c.file);
  DecodeFirstKeyFrame(local);
  const JpegRgb picture = PictureOf(local);
  ASSERT_TRUE(picture.ok);
  ASSERT_EQ(picture.width, c.width);
  ASSERT_EQ(picture.height, c.height);
  const std::string reference = ReadFile(testmedia::MediaPath(c.reference));
  ASSERT_EQ(reference.size(), static_cast<size_t>(c.width) * c.height * 3);
  const double difference = CellLumaDifference(
      picture.rgb.data(), reinterpret_cast<const unsigned char*>(reference.data()), c.width,
      c.height);
  std::printf("%s: cell luma difference %.2f\n", c.file, difference);
  EXPECT_LE(difference, 8.0);
}

INSTANTIATE_TEST_SUITE_P(
    GeneratedMedia, TurnedVideoTest,
    ::testing::Values(TurnedCase{"turned_90.mp4", "turned_90.ref.rgb", 120, 216},
                      TurnedCase{"turned_180.mp4", "turned_180.ref.rgb", 384, 216},
                      TurnedCase{"turned_270.mp4", "turned_270.ref.rgb", 120, 216},
                      TurnedCase{"turned_90.mkv", "turned_90.ref.rgb", 120, 216}));

// Mean absolute luma difference between vertically neighbouring pixels: the
// test pictures only change from left to right, so combing shows here.
double LineToLineDifference(const JpegRgb& picture) {
  double total = 0;
  for (int y = 0; y + 1 < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * picture.width + x) * 3;
      total += std::fabs(Luma(&picture.rgb[i]) -
                         Luma(&picture.rgb[i + static_cast<size_t>(picture.width) * 3]));
    }
  }
  return total / (static_cast<double>(picture.width) * (picture.height - 1));
}

// A bar moving fast between the two fields: with both fields in the picture
// its edges are dashed. Measured line-to-line difference: progressive source
// 0.00, interlaced from one field 0.00, from both fields (the former step,
// reproduced with Debian's ffmpeg's fast bilinear scale) 8.1; limit 2.
TEST(InterlacedVideo, PictureHasNoCombing) {
  LocalMedia progressive("progressive_motion_1080p.mkv");
  DecodeFirstKeyFrame(progressive);
  const JpegRgb reference = PictureOf(progressive);
  ASSERT_TRUE(reference.ok);

  LocalMedia interlaced("interlaced_1080i.mkv");
  DecodeFirstKeyFrame(interlaced);
  ASSERT_TRUE(interlaced.media.frame->flags & AV_FRAME_FLAG_INTERLACED);
  std::string errors;
  const JpegRgb picture = PictureOf(interlaced, &errors);
  EXPECT_EQ(errors, "");
  ASSERT_TRUE(picture.ok);
  EXPECT_EQ(picture.width, 384);
  EXPECT_EQ(picture.height, 216);
  const double combing = LineToLineDifference(picture);
  const double clean = LineToLineDifference(reference);
  std::printf("line-to-line difference: interlaced %.2f, progressive %.2f\n", combing, clean);
  EXPECT_LE(combing, 2.0);
  // The bar is where the first field shows it, as in the progressive picture.
  EXPECT_LE(CellLumaDifference(picture.rgb.data(), reference.rgb.data(), 384, 216), 4.0);
}

}  // namespace
}  // namespace preview
