// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/jpeg_check.h"

#include <turbojpeg.h>

#include <vector>

namespace testsupport {

ParsedResult ParsePreviewResult(const std::string& result) {
  ParsedResult parsed;
  constexpr std::string_view kMagic = "VLP1\n";
  if (result.compare(0, kMagic.size(), kMagic) != 0) return parsed;
  const size_t end = result.find('\n', kMagic.size());
  if (end == std::string::npos) return parsed;
  parsed.ms_text = result.substr(kMagic.size(), end - kMagic.size());
  if (parsed.ms_text.empty() || (parsed.ms_text.size() > 1 && parsed.ms_text[0] == '0')) {
    return parsed;
  }
  for (char c : parsed.ms_text) {
    if (c < '0' || c > '9') return parsed;
  }
  parsed.jpeg = std::string_view(result).substr(end + 1);
  parsed.well_formed = true;
  return parsed;
}

JpegInfo DecodeJpeg(std::string_view jpeg) {
  JpegInfo info;
  tjhandle handle = tjInitDecompress();
  if (!handle) return info;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, data, size, &info.width, &info.height, &subsampling,
                          &colorspace) == 0) {
    std::vector<unsigned char> gray(static_cast<size_t>(info.width) * info.height);
    if (tjDecompress2(handle, data, size, gray.data(), info.width, 0, info.height, TJPF_GRAY, 0) ==
        0) {
      double sum = 0;
      for (unsigned char v : gray) sum += v;
      info.mean_luma = gray.empty() ? 0.0 : sum / static_cast<double>(gray.size());
      info.ok = true;
    }
  }
  tjDestroy(handle);
  return info;
}

}  // namespace testsupport
