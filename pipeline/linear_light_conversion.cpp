// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/linear_light_conversion.h"

#include <cmath>

extern "C" {
#include <libavutil/csp.h>
}

namespace preview {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;
using Vector = std::array<double, 3>;

Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
    }
  }
  return out;
}

Vector Apply(const Matrix& m, const Vector& v) {
  Vector out{};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) out[i] += m[i][k] * v[k];
  }
  return out;
}

// The inverse by cofactors; false for a singular matrix.
bool Invert(const Matrix& m, Matrix* out) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!(std::fabs(det) > 1e-12)) return false;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      (*out)[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
    }
  }
  return true;
}

// XYZ of a chromaticity at luminance 1.
Vector Xyz(const AVCIExy& c) {
  const double x = av_q2d(c.x), y = av_q2d(c.y);
  return Vector{x / y, 1.0, (1.0 - x - y) / y};
}

// Linear RGB -> XYZ for a set of primaries (the usual normalised primary matrix).
bool RgbToXyz(const AVColorPrimariesDesc& desc, Matrix* out) {
  const AVCIExy* primaries[3] = {&desc.prim.r, &desc.prim.g, &desc.prim.b};
  Matrix m{};
  for (int c = 0; c < 3; ++c) {
    if (!(av_q2d(primaries[c]->y) > 0)) return false;
    const Vector v = Xyz(*primaries[c]);
    for (int i = 0; i < 3; ++i) m[i][c] = v[i];
  }
  if (!(av_q2d(desc.wp.y) > 0)) return false;
  Matrix inverse{};
  if (!Invert(m, &inverse)) return false;
  const Vector scale = Apply(inverse, Xyz(desc.wp));
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c) m[i][c] *= scale[c];
  }
  *out = m;
  return true;
}

// Bradford chromatic adaptation from white point `from` to `to` in XYZ.
Matrix Bradford(const AVCIExy& from, const AVCIExy& to) {
  const Matrix cone = {
      {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  Matrix cone_inverse{};
  Invert(cone, &cone_inverse);
  const Vector s = Apply(cone, Xyz(from));
  const Vector d = Apply(cone, Xyz(to));
  const Matrix gain = {{{d[0] / s[0], 0, 0}, {0, d[1] / s[1], 0}, {0, 0, d[2] / s[2]}}};
  return Multiply(cone_inverse, Multiply(gain, cone));
}

bool SameWhite(const AVCIExy& a, const AVCIExy& b) {
  return av_cmp_q(a.x, b.x) == 0 && av_cmp_q(a.y, b.y) == 0;
}

// Unstated colours are the picture's own, as the scaler takes them.
AVColorPrimaries Effective(AVColorPrimaries primaries) {
  return primaries == AVCOL_PRI_UNSPECIFIED ? AVCOL_PRI_BT709 : primaries;
}
AVColorTransferCharacteristic Effective(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_UNSPECIFIED ? AVCOL_TRC_BT709 : transfer;
}

// One component through an EOTF of libavutil on a display of luminance 1.
double Through(av_csp_eotf_function eotf, double value) {
  double c[3] = {value, value, value};
  eotf(1.0, 0.0, c);
  return c[0];
}

}  // namespace

bool LinearLightConversion::Handles(AVColorPrimaries primaries,
                                    AVColorTransferCharacteristic transfer) {
  if (!av_csp_primaries_desc_from_id(Effective(primaries))) return false;
  switch (Effective(transfer)) {
    case AVCOL_TRC_SMPTE2084:
    case AVCOL_TRC_ARIB_STD_B67:
    case AVCOL_TRC_SMPTE428:
      return false;
    default:
      return av_csp_itu_eotf(Effective(transfer)) != nullptr;
  }
}

bool LinearLightConversion::Prepare(AVColorPrimaries primaries,
                                    AVColorTransferCharacteristic transfer) {
  if (primaries == primaries_ && transfer == transfer_) return true;
  primaries_ = AVCOL_PRI_RESERVED0;
  if (!Handles(primaries, transfer)) return false;
  const AVColorPrimariesDesc* src = av_csp_primaries_desc_from_id(Effective(primaries));
  const AVColorPrimariesDesc* dst = av_csp_primaries_desc_from_id(AVCOL_PRI_BT709);
  Matrix src_to_xyz{}, dst_to_xyz{}, xyz_to_dst{};
  if (!RgbToXyz(*src, &src_to_xyz) || !RgbToXyz(*dst, &dst_to_xyz) ||
      !Invert(dst_to_xyz, &xyz_to_dst)) {
    return false;
  }
  Matrix m = Multiply(xyz_to_dst, src_to_xyz);
  if (!SameWhite(src->wp, dst->wp)) {
    m = Multiply(xyz_to_dst, Multiply(Bradford(src->wp, dst->wp), src_to_xyz));
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) matrix_[i][j] = static_cast<float>(m[i][j]);
  }

  const av_csp_eotf_function eotf = av_csp_itu_eotf(Effective(transfer));
  for (int v = 0; v < 256; ++v) {
    const double linear = Through(eotf, v / 255.0);
    to_linear_[v] = static_cast<float>(linear < 0 ? 0 : (linear > 1 ? 1 : linear));
  }
  const av_csp_eotf_function inverse = av_csp_itu_eotf_inv(AVCOL_TRC_BT709);
  for (int i = 0; i <= kOutputSteps; ++i) {
    const double root = static_cast<double>(i) / kOutputSteps;
    const double code = Through(inverse, root * root) * 255.0 + 0.5;
    from_linear_[i] = static_cast<uint8_t>(code < 0 ? 0 : (code > 255 ? 255 : code));
  }
  primaries_ = primaries;
  transfer_ = transfer;
  return true;
}

bool LinearLightConversion::Apply(AVFrame* picture) {
  if (picture->format != AV_PIX_FMT_GBRP) return false;
  if (!Prepare(picture->color_primaries, picture->color_trc)) return false;
  const auto& m = matrix_;
  const auto to_code = [this](float linear) {
    linear = linear < 0.0f ? 0.0f : (linear > 1.0f ? 1.0f : linear);
    return from_linear_[static_cast<int>(std::sqrt(linear) * kOutputSteps + 0.5f)];
  };
  // GBRP keeps green, blue and red in planes 0, 1 and 2.
  for (int y = 0; y < picture->height; ++y) {
    uint8_t* g = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
    uint8_t* b = picture->data[1] + static_cast<ptrdiff_t>(y) * picture->linesize[1];
    uint8_t* r = picture->data[2] + static_cast<ptrdiff_t>(y) * picture->linesize[2];
    for (int x = 0; x < picture->width; ++x) {
      const float lr = to_linear_[r[x]], lg = to_linear_[g[x]], lb = to_linear_[b[x]];
      r[x] = to_code(m[0][0] * lr + m[0][1] * lg + m[0][2] * lb);
      g[x] = to_code(m[1][0] * lr + m[1][1] * lg + m[1][2] * lb);
      b[x] = to_code(m[2][0] * lr + m[2][1] * lg + m[2][2] * lb);
    }
  }
  picture->color_primaries = AVCOL_PRI_BT709;
  picture->color_trc = AVCOL_TRC_BT709;
  return true;
}

}  // namespace preview
