// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/unit/picture_test_frames.h"

#include <atomic>
#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "pipeline/preview_image.h"
#include "pipeline/preview_result.h"
#include "tests/support/jpeg_check.h"
#include "tests/unit/run_failure.h"

namespace preview::test {
namespace {

// One row a bar, holding on/off factors for red, green and blue. BarRgb multiplies them by the
// level: bar 1 at 191 gives {191, 191, 0}.
constexpr std::array<std::array<uint8_t, 3>, 8> kBars = {
    {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};

// Fully saturated hue (0..360) at value v (0..255).
std::array<uint8_t, 3> Hue(double hue, double v) {
  // h is the sixth of the colour circle (0 to below 6) and rise the way through it. Hue 90 at v
  // 200 gives h 1.5 and rise 0.5, so q and t are both 100 and case 1 returns {100, 200, 0}.
  const double h = std::fmod(hue, 360.0) / 60.0;
  const double rise = h - std::floor(h);
  const auto q = static_cast<uint8_t>(std::lround(v * (1 - rise)));
  const auto t = static_cast<uint8_t>(std::lround(v * rise));
  const auto full = static_cast<uint8_t>(std::lround(v));
  switch (static_cast<int>(h)) {
    case 0:
      return {full, t, 0};
    case 1:
      return {q, full, 0};
    case 2:
      return {0, full, t};
    case 3:
      return {0, q, full};
    case 4:
      return {t, 0, full};
    default:
      return {full, 0, q};
  }
}

// Splits a "J" format into its plain twin and a full-range flag. Other formats come back unchanged
// with the flag false, and the caller then takes the range from the tags.
AVPixelFormat PlainFormat(AVPixelFormat format, bool* full_range_name) {
  *full_range_name = true;
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    default:
      *full_range_name = false;
      return format;
  }
}

}  // namespace

std::array<uint8_t, 3> BarRgb(int bar, int level) {
  const auto& b = kBars[static_cast<size_t>(bar)];
  return {static_cast<uint8_t>(b[0] * level), static_cast<uint8_t>(b[1] * level),
          static_cast<uint8_t>(b[2] * level)};
}

std::array<uint8_t, 3> TestPictureRgb(int x, int y, int width, int height) {
  // Integer division cuts the picture into 4 bands and 8 bars. At width 64, x 7 is still bar 0 and
  // x 8 starts bar 1; x below width keeps the bar within kBars.
  const int band = 4 * y / height;
  const int bar = 8 * x / width;
  switch (band) {
    case 0:
      return BarRgb(bar, 255);
    case 1:
      return BarRgb(bar, 191);
    case 2: {
      // Depth 0 gives value 255, and the value falls towards 64 as depth nears 1 at the foot of
      // the band.
      const double depth = (4.0 * y / height) - 2.0;  // 0..1 down the band
      return Hue(360.0 * x / width, 255.0 - 191.0 * depth);
    }
    default: {
      // Dividing by width - 1 lets the last column reach full white: at width 320, x 319 gives 255
      // and x 160 gives 127.
      const auto grey = static_cast<uint8_t>(255 * x / (width - 1));
      return {grey, grey, grey};
    }
  }
}

// Paints the picture as planar RGB, then has swscale encode it with the tags. All paths leave
// through the one cleanup at the end.
AVFrame* MakeTestFrame(int width, int height, AVPixelFormat format, const ColourTags& tags) {
  AVFrame* rgb = av_frame_alloc();
  AVFrame* yuv = av_frame_alloc();
  SwsContext* sws = sws_alloc_context();
  bool ok = rgb && yuv && sws;
  if (ok) {
    rgb->width = width;
    rgb->height = height;
    rgb->format = AV_PIX_FMT_GBRP;
    rgb->colorspace = AVCOL_SPC_RGB;
    rgb->color_range = AVCOL_RANGE_JPEG;
    // Both frames carry the same primaries and transfer, so that the scaler changes only matrix
    // and range and the RGB code values survive.
    rgb->color_primaries = tags.primaries;
    rgb->color_trc = tags.transfer;
    ok = av_frame_get_buffer(rgb, 0) == 0;
  }
  if (ok) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto c = TestPictureRgb(x, y, width, height);
        // GBRP stores its planes in the order green, blue, red, hence the shuffled indices.
        rgb->data[0][y * rgb->linesize[0] + x] = c[1];
        rgb->data[1][y * rgb->linesize[1] + x] = c[2];
        rgb->data[2][y * rgb->linesize[2] + x] = c[0];
      }
    }
    bool full_range_name = false;
    yuv->width = width;
    yuv->height = height;
    yuv->format = PlainFormat(format, &full_range_name);
    yuv->colorspace = tags.matrix;
    // A "J" name already means full range, so it overrides the range in the tags.
    yuv->color_range = full_range_name ? AVCOL_RANGE_JPEG : tags.range;
    yuv->color_primaries = tags.primaries;
    yuv->color_trc = tags.transfer;
    sws->threads = 1;
    ok = av_frame_get_buffer(yuv, 0) == 0 && sws_scale_frame(sws, yuv, rgb) >= 0;
    // The decoder's own name for a full-range frame.
    yuv->format = format;
  }
  sws_freeContext(sws);
  av_frame_free(&rgb);
  // av_frame_free also sets yuv to null, which is what the caller gets on failure.
  if (!ok) av_frame_free(&yuv);
  return yuv;
}

InMemoryVideo::InMemoryVideo(AVFrame* frame) {
  media.frame = frame;
  media.format = avformat_alloc_context();
  AVStream* st = media.format ? avformat_new_stream(media.format, nullptr) : nullptr;
  if (st) {
    // One tick is a millisecond.
    st->time_base = AVRational{1, 1000};
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->width = frame ? frame->width : 0;
    st->codecpar->height = frame ? frame->height : 0;
  }
  media.picture = av_frame_alloc();
  media.packet = av_packet_alloc();
}

// The control never stops the run: cancel stays false and there is no deadline. The frame was
// given no timestamp, so the time is passed in as 0 and not read from the frame. A failed run
// leaves result empty, and out then carries only the failure text.
PictureRgb MakePicture(InMemoryVideo& video) {
  PictureRgb out;
  std::string result;
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  out.failure = RunFailure([&] {
    result = MakePreviewResult(video.media, 0, control, PictureTime{false, 0});
  });
  const auto parsed = ParsePreviewResult(result);
  if (!parsed) return out;
  testsupport::JpegRgb jpeg = testsupport::DecodeJpegRgb(parsed->jpeg);
  if (!jpeg.ok) return out;
  out.width = jpeg.width;
  out.height = jpeg.height;
  out.rgb = std::move(jpeg.rgb);
  return out;
}

}  // namespace preview::test
