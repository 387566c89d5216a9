// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/preview_scale.h"

#include <cmath>

#include "pipeline/picture_source.h"
#include "pipeline/run_error.h"

namespace preview {
namespace {

constexpr int32_t kSmallestSide = 2;
constexpr int kPictureAlign = 32;

// min(a, b) as a when a < b, else b.
double Smaller(double a, double b) {
  return a < b ? a : b;
}

// Shrinks media.source to the size of target in the source's own colours, into
// media.shrunk: as the source's pixel format, or as 8-bit YUV 4:2:0 for the
// linear-light conversion. Returns the shrunk frame, or null.
AVFrame* Shrink(MediaObjects& media, const AVFrame* target, bool to_yuv420) {
  if (!media.shrunk && !(media.shrunk = av_frame_alloc())) return nullptr;
  PictureScalers& scalers = media.scalers;
  if (!scalers.shrinker && !(scalers.shrinker = sws_alloc_context())) return nullptr;
  AVFrame* shrunk = media.shrunk;
  av_frame_unref(shrunk);
  shrunk->width = target->width;
  shrunk->height = target->height;
  shrunk->format = to_yuv420 ? AV_PIX_FMT_YUV420P : media.source->format;
  if (av_frame_copy_props(shrunk, media.source) < 0) return nullptr;
  if (av_frame_get_buffer(shrunk, kPictureAlign) < 0) return nullptr;
  scalers.shrinker->flags = SWS_FAST_BILINEAR;
  scalers.shrinker->threads = 1;
  if (sws_scale_frame(scalers.shrinker, shrunk, media.source) < 0) return nullptr;
  return shrunk;
}

// Scales media.source into target and converts its colours to the picture's,
// by the source's colour path. Returns a negative value on failure.
int ScaleAndConvert(MediaObjects& media, AVFrame* target) {
  PictureScalers& scalers = media.scalers;
  const ColourPath path = ColourPathOf(media.source);
  const AVFrame* input = media.source;
  if (path != ColourPath::kPlain) {
    // Colour work costs per pixel and the scaler's colour management works
    // through 8-byte-per-pixel intermediates of its input's size: shrink first,
    // in the source's own colours, then convert the small picture.
    AVFrame* shrunk = Shrink(media, target, path == ColourPath::kLinearLight);
    if (!shrunk) return AVERROR(ENOMEM);
    if (path == ColourPath::kLinearLight) {
      return scalers.conversion.Convert(shrunk, target) ? 0 : AVERROR(EINVAL);
    }
    input = shrunk;
  }
  if (!scalers.scaler && !(scalers.scaler = sws_alloc_context())) return AVERROR(ENOMEM);
  scalers.scaler->flags = SWS_FAST_BILINEAR;
  scalers.scaler->threads = 1;
  scalers.scaler->intent =
      path == ColourPath::kToneMap ? SWS_INTENT_PERCEPTUAL : SWS_INTENT_RELATIVE_COLORIMETRIC;
  return sws_scale_frame(scalers.scaler, target, input);
}

// The frame that the scaler writes: the picture itself, or, for a turned
// video, media.scaled in the stored orientation, turned into the picture after.
AVFrame* ScalerTarget(MediaObjects& media, const PreviewGeometry& geometry) {
  AVFrame* picture = media.picture;
  if (geometry.orientation.IsIdentity()) return picture;
  if (!media.scaled && !(media.scaled = av_frame_alloc())) RaiseDecode();
  AVFrame* target = media.scaled;
  const bool swaps = geometry.orientation.SwapsSides();
  av_frame_unref(target);
  target->width = swaps ? geometry.height : geometry.width;
  target->height = swaps ? geometry.width : geometry.height;
  target->format = picture->format;
  TagJpegColours(target);
  if (av_frame_get_buffer(target, kPictureAlign) < 0) RaiseDecode();
  return target;
}

}  // namespace

bool FitPreviewSize(int32_t width, int32_t height, AVRational sar, int32_t* out_width,
                    int32_t* out_height) {
  double aspect = static_cast<double>(width) / static_cast<double>(height);
  if (sar.num >= 1 && sar.den >= 1) {
    aspect = (static_cast<double>(sar.num) / static_cast<double>(sar.den)) * aspect;
  }
  if (!std::isfinite(aspect) || !(aspect > 0.0)) return false;

  const double box_w = static_cast<double>(width < kPreviewBoxWidth ? width : kPreviewBoxWidth);
  const double h = Smaller(box_w / aspect, Smaller(static_cast<double>(height), kPreviewBoxHeight));
  const double out_h = std::trunc(h);
  const double w = Smaller(aspect * out_h, box_w);
  if (out_h < kSmallestSide) return false;
  const double out_w = std::trunc(w);
  if (out_w < kSmallestSide) return false;

  // Both lie within the box, so the conversions are exact.
  *out_width = static_cast<int32_t>(out_w);
  *out_height = static_cast<int32_t>(out_h);
  return true;
}

PreviewGeometry FitFrameToPreview(MediaObjects& media, int stream_index) {
  AVStream* st = media.format->streams[stream_index];
  const AVFrame* frame = media.frame;
  const AVRational sar = av_guess_sample_aspect_ratio(media.format, st, media.frame);
  PreviewGeometry geometry;
  geometry.orientation = OrientationOf(st, frame);

  int32_t out_w = 0;
  int32_t out_h = 0;
  const bool fits = geometry.orientation.SwapsSides()
                        ? FitPreviewSize(frame->height, frame->width, AVRational{sar.den, sar.num},
                                         &out_w, &out_h)
                        : FitPreviewSize(frame->width, frame->height, sar, &out_w, &out_h);
  if (!fits) RaiseDecode();
  geometry.width = out_w & ~1;
  geometry.height = out_h & ~1;
  return geometry;
}

void ScaleToPreview(MediaObjects& media, const PreviewGeometry& geometry,
                    const AVCodecContext& encoder) {
  AVFrame* picture = media.picture;
  av_frame_unref(picture);
  picture->width = geometry.width;
  picture->height = geometry.height;
  picture->format = encoder.pix_fmt;
  picture->quality = encoder.global_quality;
  TagJpegColours(picture);
  if (av_frame_get_buffer(picture, kPictureAlign) < 0) RaiseDecode();

  AVFrame* target = ScalerTarget(media, geometry);
  if (!media.source && !(media.source = av_frame_alloc())) RaiseDecode();
  if (!MakeScalerSource(media.source, media.frame)) RaiseDecode();
  const int scaled = ScaleAndConvert(media, target);
  av_frame_unref(media.source);
  if (media.shrunk) av_frame_unref(media.shrunk);
  if (scaled < 0) RaiseDecode();
  if (target != picture) TurnPicture(target, picture, geometry.orientation);
}

}  // namespace preview
