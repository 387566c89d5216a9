// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/linear_light_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/csp.h>
}

namespace preview {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;
using Vector = std::array<double, 3>;

// Matrices are indexed row first and act on column vectors, so in the product a * b it is b that
// acts first.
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
  // Written as a negated comparison so that a NaN determinant is refused too.
  if (!(std::fabs(det) > 1e-12)) return false;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Rows follow j and columns follow i, which gives the transpose the inverse needs. Taking
      // the indices cyclically puts the cofactor's sign in by itself: for i = 0, j = 1 the term is
      // m[2][1] * m[0][2] - m[2][2] * m[0][1], already negated.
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
    // Xyz divides by y, so a zero y has to be refused before the call.
    if (!(av_q2d(primaries[c]->y) > 0)) return false;
    const Vector v = Xyz(*primaries[c]);
    for (int i = 0; i < 3; ++i) m[i][c] = v[i];
  }
  if (!(av_q2d(desc.wp.y) > 0)) return false;
  Matrix inverse{};
  if (!Invert(m, &inverse)) return false;
  // The columns so far have luminance 1 each. These factors weight them so that R = G = B = 1 adds
  // up to the white point at luminance 1.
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
  // The result needs no check: the constant matrix has a determinant of about 1.79.
  Invert(cone, &cone_inverse);
  const Vector s = Apply(cone, Xyz(from));
  const Vector d = Apply(cone, Xyz(to));
  // Scaling each cone response by the ratio of the two whites carries the white `from` exactly
  // onto `to`.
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

// v within lo..hi, branch-free (minss/maxss): the picture's colours vary too
// much for a branch to be predicted.
inline float Within(float v, float lo, float hi) {
  // A NaN fails this comparison and becomes lo, so the result can be cast to an index.
  v = v > lo ? v : lo;
  return v < hi ? v : hi;
}

}  // namespace

bool LinearLightConversion::Handles(const AVFrame* frame) {
  if (!av_csp_primaries_desc_from_id(Effective(frame->color_primaries))) return false;
  // Unlike primaries and transfer, the matrix gets no default here. The spaces named below are
  // refused by name, because Prepare's tables assume Y'CbCr whose luma is a weighted sum of the
  // encoded R'G'B'; constant-luminance BT.2020 forms it from linear light.
  const AVLumaCoefficients* luma = av_csp_luma_coeffs_from_avcsp(frame->colorspace);
  if (!luma || frame->colorspace == AVCOL_SPC_RGB || frame->colorspace == AVCOL_SPC_YCOCG ||
      frame->colorspace == AVCOL_SPC_BT2020_CL) {
    return false;
  }
  switch (Effective(frame->color_trc)) {
    case AVCOL_TRC_SMPTE2084:
    case AVCOL_TRC_ARIB_STD_B67:
    case AVCOL_TRC_SMPTE428:
      return false;
    default:
      return av_csp_itu_eotf(Effective(frame->color_trc)) != nullptr;
  }
}

// Builds the tables for the frame's colours, or keeps them when the four colour fields are
// unchanged. The fields are compared as stated, so going from unspecified to BT.709 primaries
// rebuilds the same matrix.
bool LinearLightConversion::Prepare(const AVFrame* small) {
  const AVColorPrimaries primaries = small->color_primaries;
  const AVColorTransferCharacteristic transfer = small->color_trc;
  // A moved-from object has no tables whatever its colours say.
  if (tables_ && primaries == primaries_ && transfer == transfer_ &&
      small->colorspace == matrix_space_ && small->color_range == range_) {
    return true;
  }
  // The key is spoiled before any table changes and stored again only at the end. After a failure
  // part way, a frame with the former colours therefore rebuilds instead of using half-written
  // tables.
  primaries_ = AVCOL_PRI_RESERVED0;
  if (!Handles(small)) return false;
  if (!tables_ && !(tables_ = std::unique_ptr<Tables>(new (std::nothrow) Tables))) return false;
  Tables& t = *tables_;

  const AVColorPrimariesDesc* src = av_csp_primaries_desc_from_id(Effective(primaries));
  const AVColorPrimariesDesc* dst = av_csp_primaries_desc_from_id(AVCOL_PRI_BT709);
  Matrix src_to_xyz{}, dst_to_xyz{}, xyz_to_dst{};
  if (!RgbToXyz(*src, &src_to_xyz) || !RgbToXyz(*dst, &dst_to_xyz) ||
      !Invert(dst_to_xyz, &xyz_to_dst)) {
    return false;
  }
  // The adaptation stands on the left, so it works on the XYZ values the source matrix has
  // produced. BT.2020 shares BT.709's white and skips it.
  if (!SameWhite(src->wp, dst->wp)) src_to_xyz = Multiply(Bradford(src->wp, dst->wp), src_to_xyz);
  const Matrix m = Multiply(xyz_to_dst, src_to_xyz);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) t.primaries_matrix[i][j] = static_cast<float>(m[i][j]);
  }

  // Y'CbCr -> R'G'B' of the source's matrix and range (8-bit code values).
  const AVLumaCoefficients* luma = av_csp_luma_coeffs_from_avcsp(small->colorspace);
  const double kr = av_q2d(luma->cr), kg = av_q2d(luma->cg), kb = av_q2d(luma->cb);
  const bool full = small->color_range == AVCOL_RANGE_JPEG;
  // Scaled to indices of to_linear: limited-range luma 16 lands on 0 and 235 on (235 - 16) / 219 *
  // kInputSteps = kInputSteps.
  const double luma_scale = (full ? 1.0 / 255 : 1.0 / 219) * kInputSteps;
  const double luma_offset = full ? 0.0 : 16.0;
  const double chroma_scale = (full ? 1.0 / 255 : 1.0 / 224) * kInputSteps;
  for (int v = 0; v < 256; ++v) {
    const double chroma = (v - 128) * chroma_scale;
    // The added half makes the truncating cast in Convert round to the nearest step. It sits in
    // luma alone because each channel adds luma exactly once.
    t.luma[v] = static_cast<float>((v - luma_offset) * luma_scale + 0.5);
    t.cr_to_r[v] = static_cast<float>(2 * (1 - kr) * chroma);
    t.cb_to_b[v] = static_cast<float>(2 * (1 - kb) * chroma);
    // Green is what remains of Y' = kr R' + kg G' + kb B' once red and blue are known, hence the
    // division by kg.
    t.cb_to_g[v] = static_cast<float>(-2 * (1 - kb) * kb / kg * chroma);
    t.cr_to_g[v] = static_cast<float>(-2 * (1 - kr) * kr / kg * chroma);
  }

  // Three components a call: the curve functions work on triples.
  const av_csp_eotf_function eotf = av_csp_itu_eotf(Effective(transfer));
  // The table has kInputSteps + 1 entries. When the last triple runs past the end, its surplus
  // components repeat the final step and are not stored.
  for (int i = 0; i <= kInputSteps; i += 3) {
    double c[3];
    for (int k = 0; k < 3; ++k)
      c[k] = static_cast<double>(std::min(i + k, kInputSteps)) / kInputSteps;
    eotf(1.0, 0.0, c);
    for (int k = 0; k < 3 && i + k <= kInputSteps; ++k) {
      t.to_linear[i + k] = static_cast<float>(std::clamp(c[k], 0.0, 1.0));
    }
  }
  // BT.1886 on a display with black at 0 is the 2.4th power.
  t.from_linear[0] = 0.0f;
  // The index comes from the float's bits, so each doubling of light gets the same number of steps
  // and dark tones, where the power curve is steepest, are finely divided. Convert's encoded must
  // use the same offset and shift.
  for (int i = 1; i + 1 < kOutputSize; ++i) {
    // The middle of the step's range of float bits.
    const int32_t bits = kLowestLightBits + ((i - 1) << kOutputShift) + (1 << (kOutputShift - 1));
    float light = 0;
    std::memcpy(&light, &bits, sizeof light);
    t.from_linear[i] = static_cast<float>(std::pow(light, 1.0 / 2.4) * 255.0);
  }
  // Convert clamps larger steps to this entry, so light beyond the table saturates at 255.
  t.from_linear[kOutputSize - 1] = 255.0f;
  primaries_ = primaries;
  transfer_ = transfer;
  matrix_space_ = small->colorspace;
  range_ = small->color_range;
  return true;
}

// Converts in 2x2 blocks: code values go through the tables to linear light, through the primaries
// matrix, back to encoded RGB and then to the output's Y'CbCr. Odd sides are refused because each
// block reads and writes row y + 1 and column x + 1.
bool LinearLightConversion::Convert(const AVFrame* small, AVFrame* picture) {
  if (small->format != AV_PIX_FMT_YUV420P || picture->format != AV_PIX_FMT_YUV420P ||
      small->width != picture->width || small->height != picture->height || (picture->width & 1) ||
      (picture->height & 1)) {
    return false;
  }
  if (!Prepare(small)) return false;
  const Tables& t = *tables_;
  const auto& m = t.primaries_matrix;
  const float* to_linear = t.to_linear.data();
  const float* from_linear = t.from_linear.data();
  const auto linear = [to_linear](float step) {
    return to_linear[static_cast<int>(Within(step, 0.0f, static_cast<float>(kInputSteps)))];
  };
  const auto encoded = [from_linear](float light) {
    // Light out of the gamut below 0 is 0 (its bits would be negative).
    light = light > 0.0f ? light : 0.0f;
    int32_t bits = 0;
    std::memcpy(&bits, &light, sizeof bits);
    // Light just under the lowest step gives a negative difference, which shifts to -1 and becomes
    // step 0, black; light exactly at it gives step 1.
    const int32_t step = ((bits - kLowestLightBits) >> kOutputShift) + 1;
    return from_linear[step < 0 ? 0 : (step > kOutputSize - 1 ? kOutputSize - 1 : step)];
  };
  // The picture's matrix: BT.601, full range (JFIF).
  constexpr float kR = 0.299f, kG = 0.587f, kB = 0.114f;
  // The 0.25 averages the block's four pixels. Four pure blue ones have luma 29.07, so each adds
  // (255 - 29.07) * 0.1411 = 31.875, and 128 + 127.5 is clamped to 255.
  constexpr float kToCb = 0.5f / (1.0f - kB) * 0.25f, kToCr = 0.5f / (1.0f - kR) * 0.25f;
  const auto to_byte = [](float v) {
    // Clamped before the cast, since converting an out-of-range float to a byte is undefined.
    return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
  };
  for (int y = 0; y < picture->height; y += 2) {
    const ptrdiff_t half = y / 2;
    const uint8_t* up = small->data[1] + half * small->linesize[1];
    const uint8_t* vp = small->data[2] + half * small->linesize[2];
    uint8_t* cb_row = picture->data[1] + half * picture->linesize[1];
    uint8_t* cr_row = picture->data[2] + half * picture->linesize[2];
    const uint8_t* yp[2] = {small->data[0] + y * small->linesize[0],
                            small->data[0] + (y + 1) * small->linesize[0]};
    uint8_t* out[2] = {picture->data[0] + y * picture->linesize[0],
                       picture->data[0] + (y + 1) * picture->linesize[0]};
    for (int x = 0; x < picture->width; x += 2) {
      // The block's chroma, shared by its four pixels as the 4:2:0 picture
      // shares it.
      const uint8_t u = up[x / 2], v = vp[x / 2];
      const float to_r = t.cr_to_r[v], to_g = t.cb_to_g[u] + t.cr_to_g[v], to_b = t.cb_to_b[u];
      float cb = 128.0f, cr = 128.0f;
      for (int k = 0; k < 4; ++k) {
        const int row = k >> 1, i = x + (k & 1);
        const float l = t.luma[yp[row][i]];
        // A strong chroma share can push a sum outside the table; linear clamps it to the first or
        // last step.
        const float lr = linear(l + to_r), lg = linear(l + to_g), lb = linear(l + to_b);
        const float r = encoded(m[0][0] * lr + m[0][1] * lg + m[0][2] * lb);
        const float g = encoded(m[1][0] * lr + m[1][1] * lg + m[1][2] * lb);
        const float b = encoded(m[2][0] * lr + m[2][1] * lg + m[2][2] * lb);
        const float out_luma = kR * r + kG * g + kB * b;
        out[row][i] = to_byte(out_luma);
        // Chroma is averaged over encoded values, not linear light, and starts from the neutral
        // 128.
        cb += (b - out_luma) * kToCb;
        cr += (r - out_luma) * kToCr;
      }
      cb_row[x / 2] = to_byte(cb);
      cr_row[x / 2] = to_byte(cr);
    }
  }
  // Only the planes have been written; the picture's colour fields are left as they were.
  return true;
}

}  // namespace preview
