// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/display_orientation.h"

#include <cstdlib>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace preview {
namespace {

constexpr int kDisplayMatrixEntries = 9;
constexpr int32_t kOne = 1 << 16;  // 1.0 in the matrix's 16.16 fixed point

// -1, 0 or 1 for an entry that is (close to) that value, else 2.
int UnitEntry(int32_t value) {
  const int32_t tolerance = kOne / 64;
  if (std::abs(value) <= tolerance) return 0;
  if (std::abs(value - kOne) <= tolerance) return 1;
  if (std::abs(value + kOne) <= tolerance) return -1;
  return 2;
}

const int32_t* MatrixOf(const AVStream* st, const AVFrame* frame) {
  const AVCodecParameters* par = st->codecpar;
  const AVPacketSideData* sd = av_packet_side_data_get(
      par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  if (sd && sd->size >= static_cast<size_t>(kDisplayMatrixEntries) * sizeof(int32_t)) {
    return reinterpret_cast<const int32_t*>(sd->data);
  }
  const AVFrameSideData* fsd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
  if (fsd && fsd->size >= static_cast<size_t>(kDisplayMatrixEntries) * sizeof(int32_t)) {
    return reinterpret_cast<const int32_t*>(fsd->data);
  }
  return nullptr;
}

// A shift that brings k * position (position in 0..extent-1) to start at 0.
int StartOf(int k, int extent) {
  return k < 0 ? extent - 1 : 0;
}

}  // namespace

DisplayOrientation OrientationOf(const AVStream* st, const AVFrame* frame) {
  const int32_t* m = MatrixOf(st, frame);
  if (!m) return {};
  DisplayOrientation o{UnitEntry(m[0]), UnitEntry(m[1]), UnitEntry(m[3]), UnitEntry(m[4])};
  const bool straight = o.b == 0 && o.c == 0 && std::abs(o.a) == 1 && std::abs(o.d) == 1;
  const bool turned = o.a == 0 && o.d == 0 && std::abs(o.b) == 1 && std::abs(o.c) == 1;
  if (!straight && !turned) return {};
  return o;
}

void TurnPicture(const AVFrame* src, AVFrame* dst, DisplayOrientation o) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(dst->format));
  for (int plane = 0; plane < desc->nb_components; ++plane) {
    const bool chroma = plane > 0;
    const int w = chroma ? AV_CEIL_RSHIFT(dst->width, desc->log2_chroma_w) : dst->width;
    const int h = chroma ? AV_CEIL_RSHIFT(dst->height, desc->log2_chroma_h) : dst->height;
    // Shown (u, v) comes from stored (x, y) = (a u' + b v', c u' + d v'), with
    // u' and v' the shown position before the shift that starts it at 0.
    const int u0 = StartOf(o.a + o.c, w);
    const int v0 = StartOf(o.b + o.d, h);
    const uint8_t* in = src->data[plane];
    const ptrdiff_t in_step = src->linesize[plane];
    for (int v = 0; v < h; ++v) {
      uint8_t* out = dst->data[plane] + static_cast<ptrdiff_t>(v) * dst->linesize[plane];
      const int dv = v - v0;
      for (int u = 0; u < w; ++u) {
        const int du = u - u0;
        const int x = o.a * du + o.b * dv;
        const int y = o.c * du + o.d * dv;
        out[u] = in[static_cast<ptrdiff_t>(y) * in_step + x];
      }
    }
  }
}

}  // namespace preview
