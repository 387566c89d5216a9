// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "pipeline/picture_source.h"

namespace preview {
namespace {

struct UntaggedCase {
  int width;
  int height;
  bool interlaced;
  AVColorSpace assumed;
};

// Kodi's renderers (xbmc/cores/VideoPlayer/VideoRenderers/VideoShaders/
// YUV2RGBShaderGL.cpp, SetColParams) take an untagged picture as BT.709 when it
// is wider than 1024 or at least 600 lines high, as BT.601 otherwise; the size
// is the whole frame's, also for an interlaced one that is scaled from a field.
TEST(ScalerSource, UntaggedMatrixFollowsKodisSizeRule) {
  const UntaggedCase cases[] = {
      {1024, 599, false, AVCOL_SPC_SMPTE170M}, {1025, 576, false, AVCOL_SPC_BT709},
      {720, 600, false, AVCOL_SPC_BT709},      {720, 576, true, AVCOL_SPC_SMPTE170M},
      {1024, 600, true, AVCOL_SPC_BT709},
  };
  for (const UntaggedCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.interlaced ? "i" : "p"));
    AVFrame* decoded = av_frame_alloc();
    AVFrame* view = av_frame_alloc();
    ASSERT_TRUE(decoded && view);
    decoded->format = AV_PIX_FMT_YUV420P;
    decoded->width = c.width;
    decoded->height = c.height;
    if (c.interlaced) decoded->flags |= AV_FRAME_FLAG_INTERLACED;
    ASSERT_EQ(av_frame_get_buffer(decoded, 0), 0);
    ASSERT_TRUE(MakeScalerSource(view, decoded));
    EXPECT_EQ(view->colorspace, c.assumed);
    EXPECT_EQ(view->color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(view->height, c.interlaced ? c.height / 2 : c.height);
    // A stated matrix stays.
    decoded->colorspace = AVCOL_SPC_BT2020_NCL;
    ASSERT_TRUE(MakeScalerSource(view, decoded));
    EXPECT_EQ(view->colorspace, AVCOL_SPC_BT2020_NCL);
    av_frame_free(&view);
    av_frame_free(&decoded);
  }
}

// swscale takes the full-range "J" formats but prints "deprecated pixel format
// used" for each new context: the view names the plain format with full range.
TEST(ScalerSource, FullRangeFormatsBecomePlainOnesWithFullRange) {
  const std::pair<AVPixelFormat, AVPixelFormat> cases[] = {
      {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
      {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P}, {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
      {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P}, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(av_get_pix_fmt_name(in));
    AVFrame* decoded = av_frame_alloc();
    AVFrame* view = av_frame_alloc();
    ASSERT_TRUE(decoded && view);
    decoded->format = in;
    decoded->width = 64;
    decoded->height = 32;
    ASSERT_EQ(av_frame_get_buffer(decoded, 0), 0);
    ASSERT_TRUE(MakeScalerSource(view, decoded));
    EXPECT_EQ(view->format, out);
    EXPECT_EQ(view->color_range, in == out ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG);
    EXPECT_EQ(view->data[0], decoded->data[0]);
    av_frame_free(&view);
    av_frame_free(&decoded);
  }
}

// Colours that need no conversion are named as the picture's, so that the
// scaler converts nothing; the rest take the path their conversion needs.
TEST(ScalerSource, ColoursDecideThePath) {
  struct Case {
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace matrix;
    AVColorPrimaries named_primaries;
    AVColorTransferCharacteristic named_transfer;
    ColourPath path;
  };
  const Case cases[] = {
      {AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_PRI_UNSPECIFIED,
       AVCOL_TRC_UNSPECIFIED, ColourPath::kPlain},
      {AVCOL_PRI_BT709, AVCOL_TRC_SMPTE170M, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709,
       ColourPath::kPlain},
      {AVCOL_PRI_BT470BG, AVCOL_TRC_SMPTE170M, AVCOL_SPC_BT470BG, AVCOL_PRI_BT709, AVCOL_TRC_BT709,
       ColourPath::kPlain},
      {AVCOL_PRI_BT709, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709,
       ColourPath::kPlain},
      {AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_BT2020_12, AVCOL_SPC_BT709, AVCOL_PRI_UNSPECIFIED,
       AVCOL_TRC_BT709, ColourPath::kPlain},
      {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_PRI_SMPTE170M,
       AVCOL_TRC_BT709, ColourPath::kLinearLight},
      {AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
       AVCOL_TRC_BT709, ColourPath::kLinearLight},
      {AVCOL_PRI_BT709, AVCOL_TRC_GAMMA28, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_GAMMA28,
       ColourPath::kLinearLight},
      {AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
       AVCOL_TRC_SMPTE2084, ColourPath::kToneMap},
      {AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
       AVCOL_TRC_ARIB_STD_B67, ColourPath::kToneMap},
      {AVCOL_PRI_BT709, AVCOL_TRC_LOG, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_LOG,
       ColourPath::kScaler},
      {AVCOL_PRI_BT2020, AVCOL_TRC_BT709, AVCOL_SPC_BT2020_CL, AVCOL_PRI_BT2020, AVCOL_TRC_BT709,
       ColourPath::kScaler},
      // Values that name nothing are taken as unstated, not handed to the
      // scaler's colour management (seconds of CPU for its table).
      {AVCOL_PRI_BT470M, AVCOL_TRC_RESERVED, AVCOL_SPC_RGB, AVCOL_PRI_BT470M, AVCOL_TRC_UNSPECIFIED,
       ColourPath::kLinearLight},
      {AVCOL_PRI_RESERVED, AVCOL_TRC_RESERVED0, AVCOL_SPC_RESERVED, AVCOL_PRI_UNSPECIFIED,
       AVCOL_TRC_UNSPECIFIED, ColourPath::kPlain},
      {static_cast<AVColorPrimaries>(200), static_cast<AVColorTransferCharacteristic>(200),
       AVCOL_SPC_YCOCG, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, ColourPath::kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << av_color_primaries_name(c.primaries) << "/"
                                    << av_color_transfer_name(c.transfer));
    AVFrame* decoded = av_frame_alloc();
    AVFrame* view = av_frame_alloc();
    ASSERT_TRUE(decoded && view);
    decoded->format = AV_PIX_FMT_YUV420P;
    decoded->width = 1920;
    decoded->height = 1080;
    decoded->color_primaries = c.primaries;
    decoded->color_trc = c.transfer;
    decoded->colorspace = c.matrix;
    ASSERT_EQ(av_frame_get_buffer(decoded, 0), 0);
    ASSERT_TRUE(MakeScalerSource(view, decoded));
    EXPECT_EQ(view->color_primaries, c.named_primaries);
    EXPECT_EQ(view->color_trc, c.named_transfer);
    EXPECT_EQ(ColourPathOf(view), c.path);
    av_frame_free(&view);
    av_frame_free(&decoded);
  }
}

}  // namespace
}  // namespace preview
