// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "pipeline/preview_image.h"
#include "pipeline/preview_scale.h"
#include "protocol/replies.h"

namespace preview {
namespace {

struct FitCase {
  int32_t width;
  int32_t height;
  AVRational sar;
  bool fits;
  int32_t even_width;  // after the caller's rounding down to even
  int32_t even_height;
};

void PrintTo(const FitCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " sar " << c.sar.num << ":" << c.sar.den;
}

class FitPreviewSizeTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitPreviewSizeTest, FitsTheBoxKeepingTheDisplayAspect) {
  const FitCase& c = GetParam();
  int32_t w = -1;
  int32_t h = -1;
  ASSERT_EQ(FitPreviewSize(c.width, c.height, c.sar, &w, &h), c.fits);
  if (!c.fits) return;
  EXPECT_GE(w, 2);
  EXPECT_GE(h, 2);
  EXPECT_EQ(w & ~1, c.even_width);
  EXPECT_EQ(h & ~1, c.even_height);
}

INSTANTIATE_TEST_SUITE_P(
    SizeTable, FitPreviewSizeTest,
    ::testing::Values(
        FitCase{1920, 1080, {0, 1}, true, 384, 216}, FitCase{1920, 1080, {1, 1}, true, 384, 216},
        FitCase{3840, 2160, {1, 1}, true, 384, 216}, FitCase{1440, 1080, {4, 3}, true, 384, 216},
        FitCase{720, 576, {16, 15}, true, 288, 216},
        // h is 215.99999999999997: truncated to 215, then rounded to 214.
        FitCase{720, 576, {64, 45}, true, 382, 214}, FitCase{854, 480, {1, 1}, true, 382, 214},
        FitCase{4096, 2160, {1, 1}, true, 382, 202}, FitCase{1920, 800, {1, 1}, true, 384, 160},
        FitCase{1080, 1920, {1, 1}, true, 120, 216}, FitCase{320, 180, {1, 1}, true, 320, 180},
        FitCase{4000, 100, {1, 1}, true, 360, 8}, FitCase{7, 5, {1, 1}, true, 6, 4},
        FitCase{3, 3, {1, 1}, true, 2, 2}, FitCase{2000, 10, {1, 1}, false, 0, 0},
        FitCase{1, 1000, {1, 1}, false, 0, 0},
        // An invalid ratio counts as square pixels.
        FitCase{720, 576, {0, 0}, true, 270, 216}, FitCase{720, 576, {-1, 1}, true, 270, 216},
        FitCase{720, 576, {64, -45}, true, 270, 216}));

TEST(FitPreviewSize, HeightBeforeRoundingIsTruncatedNotRounded) {
  // The un-rounded sizes matter to callers that round themselves.
  int32_t w = 0;
  int32_t h = 0;
  ASSERT_TRUE(FitPreviewSize(720, 576, AVRational{64, 45}, &w, &h));
  EXPECT_EQ(w, 382);
  EXPECT_EQ(h, 215);
  ASSERT_TRUE(FitPreviewSize(7, 5, AVRational{1, 1}, &w, &h));
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 5);
}

TEST(FitPreviewSize, ExtremeRatiosFailInsteadOfOverflowing) {
  int32_t w = 0;
  int32_t h = 0;
  // Display aspect far too wide: height below 2.
  EXPECT_FALSE(FitPreviewSize(1920, 1080, AVRational{1000000, 1}, &w, &h));
  // Far too tall: width below 2.
  EXPECT_FALSE(FitPreviewSize(1920, 1080, AVRational{1, 1000000}, &w, &h));
  // The largest ratio and sizes stay finite and inside the box.
  ASSERT_TRUE(FitPreviewSize(INT32_MAX, INT32_MAX, AVRational{INT32_MAX, INT32_MAX}, &w, &h));
  EXPECT_EQ(w, 216);
  EXPECT_EQ(h, 216);
}

TEST(FitPreviewSize, TheCapabilitiesReplyAnnouncesTheBox) {
  // Protocol 1's capabilities reply is fixed bytes: they name the box the
  // picture step fits into.
  const std::string box = "\"max_width\":" + std::to_string(kPreviewBoxWidth) +
                          ",\"max_height\":" + std::to_string(kPreviewBoxHeight) + ",";
  EXPECT_NE(kLegacyCapabilities.find(box), std::string_view::npos) << kLegacyCapabilities;
}

}  // namespace
}  // namespace preview
