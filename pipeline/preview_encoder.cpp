// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/preview_encoder.h"

extern "C" {
#include <libavutil/avutil.h>
}

#include "pipeline/run_error.h"

namespace preview {
namespace {

constexpr int kGlobalQuality = 5 * FF_QP2LAMBDA;  // fixed quantiser scale 5 (590)
constexpr int kMinJpegBytes = 100;
constexpr int kMaxJpegBytes = 524288;

// A fresh MJPEG encoder context with the picture settings; opened by the caller.
AVCodecContext* AllocEncoder(const AVCodec* codec, int width, int height) {
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  if (!encoder) return nullptr;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->color_range = AVCOL_RANGE_JPEG;
  encoder->width = width;
  encoder->height = height;
  // This flag selects a constant quantiser instead of a bit rate; ScaleToPreview copies
  // global_quality to the picture so that the frame carries the same value.
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->time_base = AVRational{1, 25};
  // Frame threading would hold packets back, while EncodePreview expects one straight after its
  // single send.
  encoder->thread_count = 1;
  encoder->global_quality = kGlobalQuality;
  return encoder;
}

}  // namespace

void OpenPreviewEncoder(MediaObjects& media, int width, int height, EncoderOpening opening) {
  const bool named = opening == EncoderOpening::kNamed;
  // Freeing also nulls the pointer, so a raise below never leaves the previous picture's encoder
  // in the record.
  avcodec_free_context(&media.encoder);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (named && !codec) RaiseDecode();
  media.encoder = AllocEncoder(codec, width, height);
  if (!media.encoder) RaiseDecode();
  // With kByContext a null codec gets this far, because the context can be allocated without one;
  // the open then fails.
  if (avcodec_open2(media.encoder, named ? codec : nullptr, nullptr) < 0) RaiseDecode();
}

std::string_view EncodePreview(MediaObjects& media) {
  if (avcodec_send_frame(media.encoder, media.picture) < 0) RaiseDecode();
  // There is no retry: AVERROR(EAGAIN) is negative too and raises.
  if (avcodec_receive_packet(media.encoder, media.packet) < 0) RaiseDecode();
  const int size = media.packet->size;
  if (size < kMinJpegBytes || size > kMaxJpegBytes) RaiseDecode();
  // The view holds only until the packet is unreferenced or reused.
  return {reinterpret_cast<const char*>(media.packet->data), static_cast<size_t>(size)};
}

}  // namespace preview
