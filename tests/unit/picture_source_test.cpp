// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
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

}  // namespace
}  // namespace preview
