// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/preview_image.h"

#include <cmath>

extern "C" {
#include <libavutil/avutil.h>
}

#include "pipeline/display_orientation.h"
#include "pipeline/media_time.h"
#include "pipeline/picture_source.h"
#include "pipeline/preview_result.h"
#include "pipeline/run_error.h"

namespace preview {
namespace {

constexpr int32_t kBoxWidth = 384;
constexpr int32_t kBoxHeight = 216;
constexpr int32_t kSmallestSide = 2;
constexpr int kGlobalQuality = 5 * FF_QP2LAMBDA;  // fixed quantiser scale 5 (590)
constexpr int kPictureAlign = 32;
constexpr int kMinJpegBytes = 100;
constexpr int kMaxJpegBytes = 524288;

// min(a, b) as a when a < b, else b.
double Smaller(double a, double b) {
  return a < b ? a : b;
}

// A fresh MJPEG encoder context with the picture settings; opened by the caller.
AVCodecContext* AllocEncoder(const AVCodec* codec, int width, int height) {
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  if (!encoder) return nullptr;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->color_range = AVCOL_RANGE_JPEG;
  encoder->width = width;
  encoder->height = height;
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->time_base = AVRational{1, 25};
  encoder->thread_count = 1;
  encoder->global_quality = kGlobalQuality;
  return encoder;
}

// The legacy stamp: the frame's time from the stream start, never negative.
int64_t FrameTimeMs(const AVFrame* frame, const AVStream* st, int64_t start_ts) {
  if (frame->best_effort_timestamp == AV_NOPTS_VALUE) RaiseDecode();
  const int64_t ms = StreamTimeMs(frame->best_effort_timestamp, start_ts, st->time_base);
  if (ms < 0) RaiseDecode();
  return ms;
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

}  // namespace

bool FitPreviewSize(int32_t width, int32_t height, AVRational sar, int32_t* out_width,
                    int32_t* out_height) {
  double aspect = static_cast<double>(width) / static_cast<double>(height);
  if (sar.num >= 1 && sar.den >= 1) {
    aspect = (static_cast<double>(sar.num) / static_cast<double>(sar.den)) * aspect;
  }
  if (!std::isfinite(aspect) || !(aspect > 0.0)) return false;

  const double box_w = static_cast<double>(width < kBoxWidth ? width : kBoxWidth);
  const double h = Smaller(box_w / aspect, Smaller(static_cast<double>(height), kBoxHeight));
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

std::string MakePreviewResult(MediaObjects& media, int stream_index, const RunControl& control,
                              PictureTime time) {
  CheckStop(control);

  AVStream* st = media.format->streams[stream_index];
  AVFrame* frame = media.frame;
  const AVRational sar = av_guess_sample_aspect_ratio(media.format, st, frame);
  const DisplayOrientation orientation = OrientationOf(st, frame);

  // The box holds the picture as shown: a quarter turn swaps its sides.
  int32_t out_w = 0;
  int32_t out_h = 0;
  const bool fits = orientation.SwapsSides()
                        ? FitPreviewSize(frame->height, frame->width, AVRational{sar.den, sar.num},
                                         &out_w, &out_h)
                        : FitPreviewSize(frame->width, frame->height, sar, &out_w, &out_h);
  if (!fits) RaiseDecode();
  const int even_w = out_w & ~1;
  const int even_h = out_h & ~1;

  avcodec_free_context(&media.encoder);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (time.from_frame && !codec) RaiseDecode();
  media.encoder = AllocEncoder(codec, even_w, even_h);
  if (!media.encoder) RaiseDecode();
  // The session run relies on the context remembering its codec; the legacy run
  // names it again. Either way a build without MJPEG fails here.
  if (avcodec_open2(media.encoder, time.from_frame ? codec : nullptr, nullptr) < 0) RaiseDecode();

  AVFrame* picture = media.picture;
  av_frame_unref(picture);
  picture->width = even_w;
  picture->height = even_h;
  picture->format = media.encoder->pix_fmt;
  picture->quality = media.encoder->global_quality;
  TagJpegColours(picture);
  if (av_frame_get_buffer(picture, kPictureAlign) < 0) RaiseDecode();

  // The scaler writes the picture directly, or the stored-orientation picture
  // that is then turned into it.
  AVFrame* target = picture;
  if (!orientation.IsIdentity()) {
    if (!media.scaled && !(media.scaled = av_frame_alloc())) RaiseDecode();
    target = media.scaled;
    av_frame_unref(target);
    target->width = orientation.SwapsSides() ? even_h : even_w;
    target->height = orientation.SwapsSides() ? even_w : even_h;
    target->format = picture->format;
    TagJpegColours(target);
    if (av_frame_get_buffer(target, kPictureAlign) < 0) RaiseDecode();
  }

  if (!media.source && !(media.source = av_frame_alloc())) RaiseDecode();
  if (!MakeScalerSource(media.source, frame)) RaiseDecode();
  const int scaled = ScaleAndConvert(media, target);
  av_frame_unref(media.source);
  if (media.shrunk) av_frame_unref(media.shrunk);
  if (scaled < 0) RaiseDecode();
  if (target != picture) TurnPicture(target, picture, orientation);

  CheckStop(control);

  if (avcodec_send_frame(media.encoder, picture) < 0) RaiseDecode();
  if (avcodec_receive_packet(media.encoder, media.packet) < 0) RaiseDecode();
  const int size = media.packet->size;
  if (size < kMinJpegBytes || size > kMaxJpegBytes) RaiseDecode();

  const int64_t actual_ms =
      time.from_frame ? FrameTimeMs(frame, st, time.start_ts) : time.actual_ms;

  CheckStop(control);

  std::string result(kPreviewResultMagic);
  result += std::to_string(actual_ms);
  result += '\n';
  result.append(reinterpret_cast<const char*>(media.packet->data), static_cast<size_t>(size));
  return result;
}

}  // namespace preview
