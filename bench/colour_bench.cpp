// SPDX-License-Identifier: GPL-2.0-or-later
// The picture step's colour work on decoded frames made in memory (the test
// picture of tests/unit/picture_test_frames.h: bars at 100 % and 75 %, a hue
// sweep at full saturation, a grey ramp). Three reports:
//   colour_bench primaries        how far a BT.601 or BT.2020 source's picture
//                                 moves when its primaries are converted
//                                 (swscale's colour management, at full cost)
//                                 against not converting, next to the error of
//                                 the JPEG itself, and where our conversion lands
//   colour_bench cost [W H [N]]   CPU of the first picture (fresh scalers) and
//                                 the median of N warm ones per tag set
//   colour_bench memory [W H]     peak resident memory of one picture per tag
//                                 set, each in a process of its own
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

extern "C" {
#include <libavutil/csp.h>
}

#include "pipeline/allocation_cap.h"
#include "pipeline/linear_light_conversion.h"
#include "tests/unit/picture_test_frames.h"

// Passed on to posix_spawn in Memory, so that each child process runs with the same environment as
// this one.
extern char** environ;

namespace {

using preview::test::ColourTags;
using preview::test::InMemoryVideo;
using preview::test::MakePicture;
using preview::test::MakeTestFrame;
using preview::test::PictureRgb;

// The baseline of the cost and memory reports. Frame recognises it by its unspecified primaries,
// and Memory and MemoryChild refer to it by index -1, because it is not in kTagSets.
const ColourTags kUntagged = {"untagged", AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED,
                              AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED};
// Rows are picked by position: Primaries takes 1, 2 and 5, Conversion takes 2, and Memory passes
// the index to its child on the command line. Add new rows at the end, or adjust those indexes
// with the move.
const ColourTags kTagSets[] = {
    {"bt709/bt709/bt709", AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
    {"bt470bg/smpte170m/bt470bg (PAL DVD)", AVCOL_PRI_BT470BG, AVCOL_TRC_SMPTE170M,
     AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG},
    {"smpte170m/smpte170m/smpte170m (NTSC)", AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M,
     AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
    {"bt470bg/smpte170m/bt470bg full range (phone)", AVCOL_PRI_BT470BG, AVCOL_TRC_SMPTE170M,
     AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG},
    {"bt709/smpte170m/bt709", AVCOL_PRI_BT709, AVCOL_TRC_SMPTE170M, AVCOL_SPC_BT709,
     AVCOL_RANGE_MPEG},
    {"bt2020/bt2020-10/bt2020nc (SDR)", AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_NCL,
     AVCOL_RANGE_MPEG},
    {"bt470m/gamma22/fcc (old NTSC)", AVCOL_PRI_BT470M, AVCOL_TRC_GAMMA22, AVCOL_SPC_FCC,
     AVCOL_RANGE_MPEG},
};

// CPU time of the calling thread only, in milliseconds: time spent waiting is left out, and so is
// work done on other threads. Only the difference of two calls on the same thread means anything;
// 1 s and 500,000,000 ns read as 1500.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Makes a frame that the caller owns, or ends the process, so callers need no null check. For an
// untagged frame the size picks the matrix: 1920x1080 gets BT.709, while 720x576 is neither wider
// than 1024 nor at least 600 high and gets SMPTE 170M.
AVFrame* Frame(int width, int height, const ColourTags& tags) {
  const bool untagged = tags.primaries == AVCOL_PRI_UNSPECIFIED;
  // An untagged frame carries the code values of a BT.709 one (HD) or a BT.601
  // one (SD), as the picture step assumes.
  const ColourTags build =
      untagged ? ColourTags{"", AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED,
                            width > 1024 || height >= 600 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M,
                            AVCOL_RANGE_MPEG}
               : tags;
  AVFrame* frame = MakeTestFrame(width, height, AV_PIX_FMT_YUV420P, build);
  // The pixels had to be made with a definite matrix and range; the labels are taken off only now,
  // so that the picture step meets code values without a description of them.
  if (frame && untagged) {
    frame->colorspace = AVCOL_SPC_UNSPECIFIED;
    frame->color_range = AVCOL_RANGE_UNSPECIFIED;
  }
  if (!frame) {
    std::fprintf(stderr, "cannot make a %dx%d frame\n", width, height);
    std::exit(1);
  }
  return frame;
}

// ---- primaries -------------------------------------------------------------

struct Rgb8 {
  int width = 0, height = 0;
  // Packed R, G, B bytes with no padding between rows, so pixel (x, y) starts at (y * width + x) *
  // 3. It stays empty when a scaling step failed, although width and height are set; Compare
  // reports that as -1.
  std::vector<unsigned char> rgb;
};

// frame scaled to w x h RGB24 (full range, BT.709 primaries and transfer) by
// swscale, with its colour management when the frame's colours differ.
Rgb8 SwscaleRgb(const AVFrame* frame, int w, int h) {
  Rgb8 out{w, h, {}};
  AVFrame* dst = av_frame_alloc();
  SwsContext* sws = sws_alloc_context();
  dst->width = w;
  dst->height = h;
  dst->format = AV_PIX_FMT_RGB24;
  dst->colorspace = AVCOL_SPC_RGB;
  dst->color_range = AVCOL_RANGE_JPEG;
  dst->color_primaries = AVCOL_PRI_BT709;
  dst->color_trc = AVCOL_TRC_BT709;
  sws->flags = SWS_FAST_BILINEAR;
  sws->threads = 1;
  sws->intent = SWS_INTENT_RELATIVE_COLORIMETRIC;
  // The context gets no sizes or formats of its own: swscale takes them, and the colours, from the
  // two frames. The tags of dst must therefore be set before this call.
  if (av_frame_get_buffer(dst, 0) == 0 && sws_scale_frame(sws, dst, frame) >= 0) {
    for (int y = 0; y < h; ++y) {
      // av_frame_get_buffer may pad rows for alignment, so linesize can exceed 3 * w. Stepping by
      // linesize but copying only 3 * w bytes drops the padding.
      const unsigned char* row = dst->data[0] + static_cast<ptrdiff_t>(y) * dst->linesize[0];
      out.rgb.insert(out.rgb.end(), row, row + 3 * w);
    }
  }
  sws_freeContext(sws);
  av_frame_free(&dst);
  return out;
}

// The frame shrunk to w x h planar RGB in its own colours (no conversion),
// back to packed RGB.
Rgb8 ShrunkRgb(const AVFrame* frame, int w, int h) {
  Rgb8 out{w, h, {}};
  AVFrame* gbrp = av_frame_alloc();
  SwsContext* sws = sws_alloc_context();
  gbrp->width = w;
  gbrp->height = h;
  gbrp->format = AV_PIX_FMT_GBRP;
  // Brings over the source's primaries and transfer, so that both sides agree and swscale has no
  // gamut to convert. It also copies the matrix and range, which is why the RGB values for those
  // two are set after it; the other way round they would be overwritten.
  av_frame_copy_props(gbrp, frame);
  gbrp->colorspace = AVCOL_SPC_RGB;
  gbrp->color_range = AVCOL_RANGE_JPEG;
  sws->flags = SWS_FAST_BILINEAR;
  sws->threads = 1;
  if (av_frame_get_buffer(gbrp, 0) == 0 && sws_scale_frame(sws, gbrp, frame) >= 0) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // GBRP keeps green in plane 0, blue in plane 1 and red in plane 2, hence the order 2, 0, 1
        // for packed RGB.
        out.rgb.push_back(gbrp->data[2][y * gbrp->linesize[2] + x]);
        out.rgb.push_back(gbrp->data[0][y * gbrp->linesize[0] + x]);
        out.rgb.push_back(gbrp->data[1][y * gbrp->linesize[1] + x]);
      }
    }
  }
  sws_freeContext(sws);
  av_frame_free(&gbrp);
  return out;
}

// Our conversion as the picture step does it (shrink to YUV 4:2:0 in the
// frame's colours, LinearLightConversion into the 4:2:0 picture), before the
// JPEG: the picture turned into packed RGB as a JPEG reader does.
Rgb8 OursRgb(const AVFrame* frame, int w, int h) {
  Rgb8 out{w, h, {}};
  AVFrame* small = av_frame_alloc();
  AVFrame* picture = av_frame_alloc();
  AVFrame* rgb = av_frame_alloc();
  SwsContext* shrink = sws_alloc_context();
  SwsContext* to_rgb = sws_alloc_context();
  small->width = picture->width = rgb->width = w;
  small->height = picture->height = rgb->height = h;
  small->format = AV_PIX_FMT_YUV420P;
  // LinearLightConversion is handed only the two frames, so the small one needs the source's
  // colour tags. This call does not copy size or format, which are set separately.
  av_frame_copy_props(small, frame);
  picture->format = AV_PIX_FMT_YUV420P;
  // The JPEG file convention: the BT.601 matrix at full range, with chroma samples centred between
  // the luma samples. The last scaling step reads these tags to turn the picture back into RGB, so
  // they have to match what Convert writes.
  picture->colorspace = AVCOL_SPC_BT470BG;
  picture->color_range = AVCOL_RANGE_JPEG;
  picture->color_primaries = AVCOL_PRI_BT709;
  picture->color_trc = AVCOL_TRC_BT709;
  picture->chroma_location = AVCHROMA_LOC_CENTER;
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->colorspace = AVCOL_SPC_RGB;
  rgb->color_range = AVCOL_RANGE_JPEG;
  rgb->color_primaries = AVCOL_PRI_BT709;
  rgb->color_trc = AVCOL_TRC_BT709;
  shrink->flags = to_rgb->flags = SWS_FAST_BILINEAR;
  shrink->threads = to_rgb->threads = 1;
  preview::LinearLightConversion conversion;
  // The steps depend on each other from left to right, and the first failure stops the chain. The
  // result then stays empty, and the releases below run in either case.
  if (av_frame_get_buffer(small, 0) == 0 && av_frame_get_buffer(picture, 0) == 0 &&
      av_frame_get_buffer(rgb, 0) == 0 && sws_scale_frame(shrink, small, frame) >= 0 &&
      conversion.Convert(small, picture) && sws_scale_frame(to_rgb, rgb, picture) >= 0) {
    for (int y = 0; y < h; ++y) {
      const unsigned char* row = rgb->data[0] + static_cast<ptrdiff_t>(y) * rgb->linesize[0];
      out.rgb.insert(out.rgb.end(), row, row + 3 * w);
    }
  }
  sws_freeContext(to_rgb);
  sws_freeContext(shrink);
  av_frame_free(&rgb);
  av_frame_free(&picture);
  av_frame_free(&small);
  return out;
}

// The exact conversion of an RGB picture in `tags`' primaries (BT.1886 display,
// code values as given) to BT.709 ones in double precision, clipped to the
// gamut: what a player's linear-light 3x3 matrix shows.
std::vector<unsigned char> ExactConversion(const std::vector<unsigned char>& rgb,
                                           AVColorPrimaries from) {
  // The matrix from our conversion applied to a unit basis, in double: the
  // tables' rounding stays out of it.
  const auto* src = av_csp_primaries_desc_from_id(from);
  // libavutil has a description only for primaries it knows and returns null for others, so `from`
  // must be a specified set, as the three that Primaries uses are.
  const auto* dst = av_csp_primaries_desc_from_id(AVCOL_PRI_BT709);
  // Builds the matrix from linear RGB to XYZ out of the chromaticities. Each column is one primary
  // scaled to Y = 1; for BT.709 red (0.64, 0.33) that is about (1.939, 1, 0.091). The columns are
  // then weighted so that RGB (1, 1, 1) lands on the white point with Y = 1.
  const auto npm = [](const AVColorPrimariesDesc* d, double m[3][3]) {
    const AVCIExy* p[3] = {&d->prim.r, &d->prim.g, &d->prim.b};
    double xyz[3][3], w[3];
    for (int c = 0; c < 3; ++c) {
      const double x = av_q2d(p[c]->x), y = av_q2d(p[c]->y);
      xyz[0][c] = x / y;
      xyz[1][c] = 1;
      xyz[2][c] = (1 - x - y) / y;
    }
    const double wx = av_q2d(d->wp.x), wy = av_q2d(d->wp.y);
    w[0] = wx / wy;
    w[1] = 1;
    w[2] = (1 - wx - wy) / wy;
    // Solve xyz * s = w by Cramer's rule.
    const auto det = [](double a[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
             a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d0 = det(xyz);
    double s[3];
    // For each unknown, t is xyz with column c replaced by the white point; the ratio of the
    // determinants is the weight of that primary.
    for (int c = 0; c < 3; ++c) {
      double t[3][3];
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) t[i][j] = j == c ? w[i] : xyz[i][j];
      }
      s[c] = det(t) / d0;
    }
    for (int i = 0; i < 3; ++i) {
      // Since the middle row of xyz is all ones, the middle row of m becomes the weights
      // themselves: the luminance shares of the primaries, about 0.2126, 0.7152 and 0.0722 for
      // BT.709.
      for (int j = 0; j < 3; ++j) m[i][j] = xyz[i][j] * s[j];
    }
  };
  double a[3][3], b[3][3];
  npm(src, a);
  npm(dst, b);
  // XYZ -> BT.709 RGB: the inverse of b (white points are both D65 here).
  const double db = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                    b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                    b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
  double bi[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Cofactors with the indexes taken in a cycle, which brings the right sign along without a
      // separate factor. For i = 0, j = 1 the rows are 2, 0 and the columns 1, 2, giving b[2][1] *
      // b[0][2] - b[2][2] * b[0][1]. Row and column are swapped on purpose, as the inverse needs
      // the transposed cofactors.
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      bi[i][j] = (b[r0][c0] * b[r1][c1] - b[r0][c1] * b[r1][c0]) / db;
    }
  }
  // The products are summed into m, so it has to start at zero. The source matrix a is on the
  // right because it applies first: source RGB to XYZ, then XYZ to BT.709 RGB.
  double m[3][3] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) m[i][j] += bi[i][k] * a[k][j];
    }
  }
  std::vector<unsigned char> out(rgb.size());
  for (size_t p = 0; p + 2 < rgb.size(); p += 3) {
    double lin[3];
    // Decodes with the display's 2.4 power whatever transfer the frame is tagged with, since the
    // comparison is about the light a screen shows.
    for (int c = 0; c < 3; ++c) lin[c] = std::pow(rgb[p + c] / 255.0, 2.4);
    for (int c = 0; c < 3; ++c) {
      double v = m[c][0] * lin[0] + m[c][1] * lin[1] + m[c][2] * lin[2];
      // A colour outside BT.709 gives components below 0 or above 1: pure BT.2020 green comes out
      // at about -0.59 in red. Without the clamp, the fractional power of a negative number would
      // be NaN. Greys stay as they are, because both white points are equal.
      v = std::clamp(v, 0.0, 1.0);
      out[p + c] = static_cast<unsigned char>(std::lround(std::pow(v, 1 / 2.4) * 255));
    }
  }
  return out;
}

// Pixels whose 5 x 5 neighbourhood in rgb is flat (each component within 2):
// away from the edges, where scaling and chroma subsampling dominate.
std::vector<bool> FlatMask(const std::vector<unsigned char>& rgb, int w, int h) {
  // Starts as all false and the loops leave out two pixels on each side, so the border never
  // counts as flat and the 5 x 5 window stays inside the picture. At 384x216, 380x212 pixels are
  // examined.
  std::vector<bool> flat(static_cast<size_t>(w) * h, false);
  for (int y = 2; y < h - 2; ++y) {
    for (int x = 2; x < w - 2; ++x) {
      bool ok = true;
      const unsigned char* centre = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      for (int dy = -2; dy <= 2 && ok; ++dy) {
        for (int dx = -2; dx <= 2 && ok; ++dx) {
          const unsigned char* p = &rgb[(static_cast<size_t>(y + dy) * w + x + dx) * 3];
          // Each neighbour is compared with the centre, not with the other neighbours: around a
          // centre of 100, values from 98 to 102 pass. Two pixels of one flat window can thus
          // differ by 4.
          for (int c = 0; c < 3; ++c) ok = ok && std::abs(int{p[c]} - int{centre[c]}) <= 2;
        }
      }
      flat[static_cast<size_t>(y) * w + x] = ok;
    }
  }
  return flat;
}

// CIE L*a*b* of a BT.709 RGB code value (BT.1886 display, D65).
std::array<double, 3> Lab(const unsigned char* p) {
  double lin[3];
  for (int i = 0; i < 3; ++i) lin[i] = std::pow(p[i] / 255.0, 2.4);
  const double X = 0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2];
  const double Y = 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
  const double Z = 0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2];
  const auto f = [](double t) {
    // The straight segment replaces the cube root near black, where the root's slope grows without
    // limit. At t = 0 it gives 16 / 116, which makes L* exactly 0.
    return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
  };
  const double fx = f(X / 0.95047), fy = f(Y), fz = f(Z / 1.08883);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// The first pair is in 8-bit levels, averaged over single components; the second is the colour
// distance deltaE76, averaged over pixels. All four are -1 when the pictures cannot be compared.
struct Difference {
  double mean_abs = 0, max_abs = 0, mean_de = 0, max_de = 0;
};

Difference Compare(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                   const std::vector<bool>* only = nullptr) {
  Difference d;
  // Catches a picture that failed (empty) and one of another size, and keeps the loop from reading
  // past the shorter buffer.
  if (a.size() != b.size() || a.empty()) return Difference{-1, -1, -1, -1};
  size_t pixels = 0;
  for (size_t i = 0; i < a.size() / 3; ++i) {
    // The mask holds one entry per pixel, not per byte, and a masked-out pixel is not counted in
    // the divisor either.
    if (only && !(*only)[i]) continue;
    ++pixels;
    for (int c = 0; c < 3; ++c) {
      const double v = std::abs(int{a[3 * i + c]} - int{b[3 * i + c]});
      d.mean_abs += v;
      d.max_abs = std::max(d.max_abs, v);
    }
    const auto la = Lab(&a[3 * i]), lb = Lab(&b[3 * i]);
    const double de =
        std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                  (la[2] - lb[2]) * (la[2] - lb[2]));
    d.mean_de += de;
    d.max_de = std::max(d.max_de, de);
  }
  d.mean_abs /= 3.0 * pixels;
  d.mean_de /= pixels;
  return d;
}

// Compares twice, over the whole picture and over the flat pixels only. The column order must
// match the table header that Primaries prints.
void PrintDifference(const char* what, const std::vector<unsigned char>& a,
                     const std::vector<unsigned char>& b, const std::vector<bool>& flat) {
  const Difference all = Compare(a, b);
  const Difference in_flat = Compare(a, b, &flat);
  std::printf("| %s | %.2f / %.0f | %.2f / %.1f | %.2f / %.0f | %.2f / %.1f |\n", what,
              all.mean_abs, all.max_abs, all.mean_de, all.max_de, in_flat.mean_abs, in_flat.max_abs,
              in_flat.mean_de, in_flat.max_de);
}

int Primaries() {
  // Both sides shrink by exactly 5, so the aspect ratio is kept. The target must equal the size
  // MakePicture delivers, or the rows with a JPEG picture show -1.
  constexpr int kW = 1920, kH = 1080, kPw = 384, kPh = 216;
  // These three sources have a D65 white point like BT.709, which ExactConversion relies on: it
  // does no white adaptation. The BT.470M row uses a different white and would not fit here.
  const ColourTags sources[] = {kTagSets[1], kTagSets[2], kTagSets[5]};
  for (const ColourTags& tags : sources) {
    std::printf("%s, %dx%d -> %dx%d:\n", tags.name, kW, kH, kPw, kPh);
    AVFrame* frame = Frame(kW, kH, tags);
    // The clone refers to the same pixels but has tags of its own. Calling it BT.709 leaves frame
    // untouched and makes the picture step see nothing to convert, which isolates the JPEG's own
    // error. The matrix tag stays, so YUV is still decoded as before.
    AVFrame* relabelled = av_frame_clone(frame);
    relabelled->color_primaries = AVCOL_PRI_BT709;
    relabelled->color_trc = AVCOL_TRC_BT709;
    const Rgb8 converted = SwscaleRgb(frame, kPw, kPh);
    // The same shrink as ours (swscale's packed RGB output samples the bars a
    // pixel or two further left).
    const Rgb8 unconverted = ShrunkRgb(frame, kPw, kPh);
    const Rgb8 ours = OursRgb(frame, kPw, kPh);
    InMemoryVideo plain(av_frame_clone(relabelled));
    const PictureRgb plain_jpeg = MakePicture(plain);
    InMemoryVideo tagged(av_frame_clone(frame));
    const PictureRgb our_jpeg = MakePicture(tagged);
    for (int bar = 0; bar < 8; ++bar) {
      // The middle of each of eight equal bars, 48 pixels wide here: x is 24 for bar 0 and 360 for
      // bar 7, at y = 27. Sampling mid-bar keeps clear of the blurred edges.
      const int x = (2 * bar + 1) * kPw / 16, y = kPh / 8;
      const size_t i = (static_cast<size_t>(y) * kPw + x) * 3;
      const auto show = [&](const std::vector<unsigned char>& v) {
        return v.size() > i + 2 ? std::to_string(v[i]) + "," + std::to_string(v[i + 1]) + "," +
                                      std::to_string(v[i + 2])
                                : std::string("-");
      };
      std::printf("    bar %d: unconverted %s swscale %s ours %s jpeg %s\n", bar,
                  show(unconverted.rgb).c_str(), show(converted.rgb).c_str(),
                  show(ours.rgb).c_str(), show(our_jpeg.rgb).c_str());
    }
    // The reference is computed from the already shrunk picture, so that it differs from it in
    // colour alone and not in scaling. The flat mask comes from the same picture, which makes
    // every row below judge the same pixels.
    const std::vector<unsigned char> exact = ExactConversion(unconverted.rgb, tags.primaries);
    const std::vector<bool> flat = FlatMask(unconverted.rgb, kPw, kPh);
    std::printf(
        "| compared (8-bit RGB at %dx%d) | levels mean / max | deltaE76 mean / max | flat areas: "
        "levels | flat areas: deltaE76 |\n|---|---:|---:|---:|---:|\n",
        kPw, kPh);
    PrintDifference("not converted vs converted exactly (linear light, clipped)", unconverted.rgb,
                    exact, flat);
    PrintDifference("JPEG's own error: JPEG picture vs the picture before it (not converted)",
                    plain_jpeg.rgb, unconverted.rgb, flat);
    PrintDifference("ours before the JPEG (4:2:0) vs converted exactly", ours.rgb, exact, flat);
    PrintDifference("our JPEG picture vs converted exactly", our_jpeg.rgb, exact, flat);
    PrintDifference("not converted vs swscale's colour management (gamut mapping)", unconverted.rgb,
                    converted.rgb, flat);
    av_frame_free(&relabelled);
    av_frame_free(&frame);
  }
  return 0;
}

// ---- cost ------------------------------------------------------------------

struct Cost {
  double first_ms = 0, warm_ms = 0;
  std::string failure;
};

// Reuses one InMemoryVideo for all runs: the first call pays for fresh scalers and the later ones
// find them ready. The frame is made before the clock starts and is not part of either figure.
Cost Measure(int width, int height, const ColourTags& tags, int warm_runs) {
  Cost cost;
  InMemoryVideo video(Frame(width, height, tags));
  double start = ThreadCpuMs();
  PictureRgb picture = MakePicture(video);
  cost.first_ms = ThreadCpuMs() - start;
  // Success is an empty failure text. A picture that has no pixels and gives no reason gets a text
  // here, so that callers need to test only this field.
  cost.failure = picture.failure.empty() && picture.rgb.empty() ? "no picture" : picture.failure;
  std::vector<double> warm;
  // After a failed first picture the loop does not run, and warm_ms keeps its 0.
  for (int i = 0; i < warm_runs && cost.failure.empty(); ++i) {
    start = ThreadCpuMs();
    MakePicture(video);
    warm.push_back(ThreadCpuMs() - start);
  }
  if (!warm.empty()) {
    std::sort(warm.begin(), warm.end());
    // The middle element of the sorted times: index 7 of 15. For an even count it is the upper of
    // the two middle ones, index 2 of 4.
    cost.warm_ms = warm[warm.size() / 2];
  }
  return cost;
}

int Costs(int width, int height, int warm_runs) {
  preview::CapFfmpegAllocations();
  // The process's one-time costs (encoder tables, CPU detection, the heap
  // growing to hold a frame of this size) go to a picture before the ones
  // measured.
  Measure(width, height, kUntagged, 1);
  std::printf("%dx%d, CPU of the picture step in ms (first: fresh scalers; warm: median of %d)\n",
              width, height, warm_runs);
  std::printf(
      "| tags | first | warm | first - untagged | warm - untagged |\n|---|---:|---:|---:|---:|\n");
  const Cost base = Measure(width, height, kUntagged, warm_runs);
  std::printf("| %s | %.2f | %.2f | | |\n", kUntagged.name, base.first_ms, base.warm_ms);
  for (const ColourTags& tags : kTagSets) {
    const Cost c = Measure(width, height, tags, warm_runs);
    // The differences to the untagged baseline would mean nothing for a failed picture, so its row
    // carries the reason instead and the report goes on.
    if (!c.failure.empty()) {
      std::printf("| %s | fails: %s | | | |\n", tags.name, c.failure.c_str());
      continue;
    }
    std::printf("| %s | %.2f | %.2f | %+.2f | %+.2f |\n", tags.name, c.first_ms, c.warm_ms,
                c.first_ms - base.first_ms, c.warm_ms - base.warm_ms);
  }
  return 0;
}

// CPU of LinearLightConversion alone at the picture size: its first call
// (tables built) and the median of N later ones.
int Conversion(int runs) {
  const ColourTags& tags = kTagSets[2];
  // Made at the picture size already, so that no large frame has to be shrunk first; the scaling
  // below only fills the small frame and is not timed.
  AVFrame* frame = Frame(384, 216, tags);
  AVFrame* small = av_frame_alloc();
  AVFrame* picture = av_frame_alloc();
  SwsContext* sws = sws_alloc_context();
  small->width = picture->width = 384;
  small->height = picture->height = 216;
  small->format = AV_PIX_FMT_YUV420P;
  av_frame_copy_props(small, frame);
  picture->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(small, 0) < 0 || av_frame_get_buffer(picture, 0) < 0 ||
      sws_scale_frame(sws, small, frame) < 0) {
    return 1;
  }
  preview::LinearLightConversion conversion;
  double start = ThreadCpuMs();
  conversion.Convert(small, picture);
  const double first = ThreadCpuMs() - start;
  std::vector<double> warm;
  for (int i = 0; i < runs; ++i) {
    start = ThreadCpuMs();
    conversion.Convert(small, picture);
    warm.push_back(ThreadCpuMs() - start);
  }
  std::sort(warm.begin(), warm.end());
  std::printf("LinearLightConversion at 384x216 (%s): first %.3f ms, warm %.3f ms (median of %d)\n",
              tags.name, first, warm[warm.size() / 2], runs);
  sws_freeContext(sws);
  av_frame_free(&picture);
  av_frame_free(&small);
  av_frame_free(&frame);
  return 0;
}

// ---- memory ----------------------------------------------------------------

long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    // Whole words are compared, so the key must include the colon, as in "VmRSS:". The value is
    // the next word, in KiB; a key that is not found gives -1.
    if (word == key) {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

// One picture in this process: prints the resident memory before it and the
// peak during it (KiB).
int MemoryChild(int width, int height, int tag_index) {
  preview::CapFfmpegAllocations();
  const ColourTags& tags = tag_index < 0 ? kUntagged : kTagSets[tag_index];
  InMemoryVideo video(Frame(width, height, tags));
  // Writing 5 resets the kernel's peak (VmHWM) to the present resident size. Without it, a higher
  // peak from making the frame could hide that of the picture step. The temporary stream closes at
  // the end of the statement, so the reset has taken place before the next line reads.
  std::ofstream("/proc/self/clear_refs") << "5\n";
  const long before = StatusKb("VmRSS:");
  const PictureRgb picture = MakePicture(video);
  const long peak = StatusKb("VmHWM:");
  std::printf(
      "%ld %ld %s\n", before, peak,
      picture.rgb.empty() ? (picture.failure.empty() ? "failed" : picture.failure.c_str()) : "ok");
  return 0;
}

// Runs this same program once per tag set, because memory the heap keeps after one picture would
// lower the rise seen for the next. Each child prints one line, which arrives through a pipe.
int Memory(int width, int height) {
  const char* self = "/proc/self/exe";
  std::printf(
      "%dx%d: resident before the picture step (frame made), its peak, and the rise (MiB)\n", width,
      height);
  std::printf("| tags | before | peak | rise | result |\n|---|---:|---:|---:|---|\n");
  const int count = static_cast<int>(sizeof(kTagSets) / sizeof(kTagSets[0]));
  for (int i = -1; i < count; ++i) {
    const std::string w = std::to_string(width), h = std::to_string(height),
                      index = std::to_string(i);
    // The positions match what main reads for memory-child: width, height, tag index. The pointers
    // refer to the strings above, which live until the end of this pass.
    char* argv[] = {const_cast<char*>(self),          const_cast<char*>("memory-child"),
                    const_cast<char*>(w.c_str()),     const_cast<char*>(h.c_str()),
                    const_cast<char*>(index.c_str()), nullptr};
    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and its copy of the read end is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own write end before reading; otherwise read would never
    // report the end of the data and the loop below would hang.
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fds[0]);
    // Reaps the child only after its output has been read to the end, so a child blocked on a full
    // pipe cannot stall both sides. Without a successful spawn there is no pid to wait for.
    if (spawned == 0) waitpid(pid, nullptr, 0);
    long before = 0, peak = 0;
    char result[64] = "";
    // Reads at most 63 characters, leaving room for the terminator, and stops at a space: of a
    // longer failure text only the first word appears. If the child printed nothing, the zeros and
    // the empty result stand.
    std::sscanf(text.c_str(), "%ld %ld %63s", &before, &peak, result);
    std::printf("| %s | %.1f | %.1f | %.1f | %s |\n", i < 0 ? kUntagged.name : kTagSets[i].name,
                before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, result);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Width and height count only as a pair; a width alone leaves both at their defaults.
  const int width = argc > 3 ? std::atoi(argv[2]) : 1920;
  const int height = argc > 3 ? std::atoi(argv[3]) : 1080;
  if (mode == "primaries") return Primaries();
  if (mode == "cost") return Costs(width, height, argc > 4 ? std::atoi(argv[4]) : 15);
  // Here the first argument after the mode is the number of runs, not a width.
  if (mode == "conversion") return Conversion(argc > 2 ? std::atoi(argv[2]) : 50);
  // Replaces the general 1920x1080 default by 3840x2160 when no size is given.
  if (mode == "memory") return Memory(argc > 3 ? width : 3840, argc > 3 ? height : 2160);
  // Meant for the processes that Memory starts, hence absent from the usage text; with too few
  // arguments it ends in that text and status 2.
  if (mode == "memory-child" && argc > 4) return MemoryChild(width, height, std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s primaries | cost [W H [N]] | memory [W H]\n", argv[0]);
  return 2;
}
