// SPDX-License-Identifier: GPL-2.0-or-later
// Both protocols share the picture step: a BT.709 clip and a turned phone
// video through each, as a client sees them.
#include <algorithm>

#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

// Mean HSV saturation (0..1) of the picture's pixels.
double MeanSaturation(const std::string& jpeg) {
  const testsupport::JpegRgb rgb = testsupport::DecodeJpegRgb(jpeg);
  if (!rgb.ok) return -1;
  double total = 0;
  for (size_t i = 0; i + 2 < rgb.rgb.size(); i += 3) {
    const int hi = std::max({rgb.rgb[i], rgb.rgb[i + 1], rgb.rgb[i + 2]});
    const int lo = std::min({rgb.rgb[i], rgb.rgb[i + 1], rgb.rgb[i + 2]});
    total += hi > 0 ? static_cast<double>(hi - lo) / hi : 0;
  }
  return total / (rgb.rgb.size() / 3);
}

class PictureMediaTest : public SessionTest {
 protected:
  Preview Legacy(const std::string& token, const std::string& name) {
    const std::string container = name.ends_with(".mp4") ? "mov" : "matroska";
    EXPECT_EQ(Command("start/" + token + "/" + std::to_string(server.port()) + "/" +
                      ResourceId(name) + "/" + container + "/0"),
              "accepted\n");
    const Preview p = ParsePreview(WaitResult(token, "result/"));
    EXPECT_EQ(Command("release/" + token), "released\n");
    return p;
  }
};

TEST_F(PictureMediaTest, BothProtocolsTurnAndConvertTheirPictures) {
  ServeMedia("turned_90.mp4");
  ServeMedia("bars_bt709.mkv");
  for (int protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    const Preview turned =
        protocol == 1 ? Legacy(Token(1), "turned_90.mp4") : Run(Token(2), "turned_90.mp4", 0);
    ASSERT_TRUE(turned.ok);
    EXPECT_EQ(turned.width, 120);
    EXPECT_EQ(turned.height, 216);
    const Preview bars =
        protocol == 1 ? Legacy(Token(3), "bars_bt709.mkv") : Run(Token(4), "bars_bt709.mkv", 0);
    ASSERT_TRUE(bars.ok);
    EXPECT_EQ(bars.width, 384);
    EXPECT_EQ(bars.height, 216);
    // Fully saturated bars stay so (measured 0.99).
    EXPECT_GE(MeanSaturation(bars.jpeg), 0.9);
  }
}

}  // namespace
}  // namespace sessiontest
