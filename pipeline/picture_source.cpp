// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/picture_source.h"

#include "pipeline/linear_light_conversion.h"

extern "C" {
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace preview {
namespace {

// Kodi's renderers take an untagged picture wider than 1024 or at least 600
// lines high as BT.709, a smaller one as BT.601 (SetColParams in
// xbmc/cores/VideoPlayer/VideoRenderers/VideoShaders/YUV2RGBShaderGL.cpp, the
// same rule in the GLES, Windows and DRM PRIME renderers).
constexpr int kHdMinWidthExclusive = 1024;
constexpr int kHdMinHeight = 600;

AVColorSpace UntaggedMatrix(int width, int height) {
  return width > kHdMinWidthExclusive || height >= kHdMinHeight ? AVCOL_SPC_BT709
                                                                : AVCOL_SPC_SMPTE170M;
}

// The plain format of a full-range ("J") one, or format itself. swscale takes
// the J formats too, but prints "deprecated pixel format used" on every new
// context.
AVPixelFormat WithoutFullRangeName(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUV411P;
    default:
      return format;
  }
}

// Transfers whose curve is BT.709's (and whose reference display is BT.1886's)
// under another name: BT.601 (SMPTE 170M), BT.2020 at 10 and 12 bits, and the
// extended-gamut BT.1361 and xvYCC, which only add values outside 0..1. SMPTE
// 240M's camera curve differs from BT.709's by less than a code value; its
// display is BT.1886 too. Named as BT.709, the scaler converts nothing.
AVColorTransferCharacteristic SameCurveAsBt709(AVColorTransferCharacteristic transfer) {
  switch (transfer) {
    case AVCOL_TRC_SMPTE170M:
    case AVCOL_TRC_SMPTE240M:
    case AVCOL_TRC_BT1361_ECG:
    case AVCOL_TRC_IEC61966_2_4:
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
      return AVCOL_TRC_BT709;
    default:
      return transfer;
  }
}

// BT.601's 625-line primaries (EBU, "bt470bg": PAL DVDs, most phones' SD and
// full-range clips) differ from BT.709's only in green's x (0.29 against 0.30).
// Measured on a saturated test picture (bars at 100 % and 75 %, a full hue
// sweep; `colour_bench primaries`), in the flat areas of the 384x216 picture:
// not converting moves colours by 2.07 levels on average (deltaE76 0.59) and
// at most 40 levels (deltaE76 2.9, pure green gaining blue); the JPEG at our
// quantiser itself moves them by 0.56 levels (deltaE76 0.52) on average and up
// to 17 levels (deltaE76 8.7). Perceptually the shift is within the JPEG's own
// error, so these primaries are taken as BT.709 and cost nothing. SMPTE 170M's
// (NTSC: 8.7 levels, deltaE76 2.5 on average, up to 78 levels, deltaE76 9.3)
// and BT.2020's are converted.
AVColorPrimaries WithinJpegErrorOfBt709(AVColorPrimaries primaries) {
  return primaries == AVCOL_PRI_BT470BG ? AVCOL_PRI_BT709 : primaries;
}

// Colour values a frame may carry but that name nothing (reserved codes, a
// value past the known ones, an RGB or YCoCg matrix on a frame stored as YUV)
// are taken as unstated, as players take them. Handed on, they sent the
// picture to the scaler's colour management, whose gamut-mapping table costs
// seconds of CPU at every new video (a fuzzed HEVC stream tagged "gbr",
// transfer reserved: three runs of 5 s each, all in the table).
void ForgetMeaninglessColours(AVFrame* view) {
  if (!av_color_primaries_name(view->color_primaries) ||
      view->color_primaries == AVCOL_PRI_RESERVED0 || view->color_primaries == AVCOL_PRI_RESERVED) {
    view->color_primaries = AVCOL_PRI_UNSPECIFIED;
  }
  if (!av_color_transfer_name(view->color_trc) || view->color_trc == AVCOL_TRC_RESERVED0 ||
      view->color_trc == AVCOL_TRC_RESERVED) {
    view->color_trc = AVCOL_TRC_UNSPECIFIED;
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(view->format));
  const bool stored_as_yuv = desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
  if (!av_color_space_name(view->colorspace) || view->colorspace == AVCOL_SPC_RESERVED ||
      (stored_as_yuv &&
       (view->colorspace == AVCOL_SPC_RGB || view->colorspace == AVCOL_SPC_YCOCG))) {
    view->colorspace = AVCOL_SPC_UNSPECIFIED;
  }
}

// Keeps the first field: twice the line step, half the lines (the first field
// has the extra line of an odd height).
void KeepFirstField(AVFrame* view) {
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && view->data[plane]; ++plane) {
    view->linesize[plane] *= 2;
  }
  view->height = (view->height + 1) / 2;
  view->flags &= ~AV_FRAME_FLAG_INTERLACED;
  view->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
}

// States the picture's peak as per-scene metadata when the stream gives none:
// the mastering display's peak, else the transfer's nominal one (PQ 10000
// cd/m2, HLG 1000 cd/m2), the peak the scaler assumes anyway. With it the
// scaler builds its tone-mapping tables for a given peak, about six times
// faster than its fully general ones (measured 1.4 s against 8.3 s of CPU for
// a PQ picture) that give nearly the same picture (hue within 2 degrees and
// saturation within 0.01 on colour bars).
void StatePeakLuminance(AVFrame* view) {
  if (av_frame_get_side_data(view, AV_FRAME_DATA_DYNAMIC_HDR_PLUS)) return;
  AVRational peak =
      view->color_trc == AVCOL_TRC_SMPTE2084 ? AVRational{10000, 1} : AVRational{1000, 1};
  const AVFrameSideData* sd =
      av_frame_get_side_data(view, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  if (sd) {
    const auto* mastering = reinterpret_cast<const AVMasteringDisplayMetadata*>(sd->data);
    if (mastering->has_luminance && mastering->max_luminance.num > 0) {
      peak = mastering->max_luminance;
    }
  }
  AVDynamicHDRPlus* scene = av_dynamic_hdr_plus_create_side_data(view);
  if (!scene) return;  // the general tables then: slower, same picture
  scene->application_version = 1;
  scene->num_windows = 1;
  const AVRational fraction_of_10000 = av_div_q(peak, AVRational{10000, 1});
  for (AVRational& component : scene->params[0].maxscl) component = fraction_of_10000;
}

}  // namespace

bool MakeScalerSource(AVFrame* view, const AVFrame* decoded) {
  av_frame_unref(view);
  if (av_frame_ref(view, decoded) < 0) return false;
  ForgetMeaninglessColours(view);
  if (view->colorspace == AVCOL_SPC_UNSPECIFIED) {
    view->colorspace = UntaggedMatrix(view->width, view->height);
  }
  const auto format = static_cast<AVPixelFormat>(view->format);
  if (WithoutFullRangeName(format) != format) {
    view->format = WithoutFullRangeName(format);
    view->color_range = AVCOL_RANGE_JPEG;
  }
  if (view->color_range == AVCOL_RANGE_UNSPECIFIED) view->color_range = AVCOL_RANGE_MPEG;
  view->color_trc = SameCurveAsBt709(view->color_trc);
  view->color_primaries = WithinJpegErrorOfBt709(view->color_primaries);
  if (view->flags & AV_FRAME_FLAG_INTERLACED) KeepFirstField(view);
  if (IsHighDynamicRange(view)) StatePeakLuminance(view);
  return true;
}

void TagJpegColours(AVFrame* picture) {
  picture->color_range = AVCOL_RANGE_JPEG;
  picture->colorspace = AVCOL_SPC_BT470BG;
  picture->color_primaries = AVCOL_PRI_BT709;
  picture->color_trc = AVCOL_TRC_BT709;
  picture->chroma_location = AVCHROMA_LOC_CENTER;
}

bool IsHighDynamicRange(const AVFrame* frame) {
  return frame->color_trc == AVCOL_TRC_SMPTE2084 || frame->color_trc == AVCOL_TRC_ARIB_STD_B67;
}

ColourPath ColourPathOf(const AVFrame* view) {
  if (IsHighDynamicRange(view)) return ColourPath::kToneMap;
  const bool bt709_primaries =
      view->color_primaries == AVCOL_PRI_UNSPECIFIED || view->color_primaries == AVCOL_PRI_BT709;
  const bool bt709_transfer =
      view->color_trc == AVCOL_TRC_UNSPECIFIED || view->color_trc == AVCOL_TRC_BT709;
  if (bt709_primaries && bt709_transfer) return ColourPath::kPlain;
  if (LinearLightConversion::Handles(view)) {
    return ColourPath::kLinearLight;
  }
  return ColourPath::kScaler;
}

}  // namespace preview
