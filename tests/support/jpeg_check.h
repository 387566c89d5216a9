// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// A preview result split into its stamp and picture.
struct ParsedResult {
  bool well_formed = false;  // "VLP1\n" + decimal without sign or leading zeros + "\n"
  std::string ms_text;
  std::string_view jpeg;
};
ParsedResult ParsePreviewResult(const std::string& result);

// Size and mean luma of a JPEG decoded with libturbojpeg; ok false when it
// does not decode.
struct JpegInfo {
  bool ok = false;
  int width = 0;
  int height = 0;
  double mean_luma = 0.0;
};
JpegInfo DecodeJpeg(std::string_view jpeg);

}  // namespace testsupport
