// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/jpeg_check.h"

#include <turbojpeg.h>

#include <vector>

namespace testsupport {

// Turns a JPEG held in memory into a size and mean brightness, or into packed RGB pixels, through
// libturbojpeg. Both functions read the header first because the output buffer is sized from it,
// then decode. Success is recorded only after the second step, so width and height may be filled
// in while ok is still false.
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

JpegRgb DecodeJpegRgb(std::string_view jpeg) {
  JpegRgb out;
  tjhandle handle = tjInitDecompress();
  if (!handle) return out;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, data, size, &out.width, &out.height, &subsampling, &colorspace) ==
      0) {
    // Three bytes a pixel: a 4 x 2 picture needs 24. The cast comes first so that the whole
    // product is computed in size_t, not int.
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    out.ok = tjDecompress2(handle, data, size, out.rgb.data(), out.width, 0, out.height, TJPF_RGB,
                           0) == 0;
  }
  tjDestroy(handle);
  return out;
}

}  // namespace testsupport
