// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Size and mean luma of a JPEG decoded with libturbojpeg; ok false when it
// does not decode.
struct JpegInfo {
  bool ok = false;
  int width = 0;
  int height = 0;
  double mean_luma = 0.0;
};
JpegInfo DecodeJpeg(std::string_view jpeg);

// A JPEG decoded to 8-bit RGB, three bytes a pixel, rows without padding; ok
// false when it does not decode.
struct JpegRgb {
  bool ok = false;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};
JpegRgb DecodeJpegRgb(std::string_view jpeg);

}  // namespace testsupport
