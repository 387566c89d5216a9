// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/video_decoder.h"

#include "pipeline/run_error.h"
#include "pipeline/video_stream.h"

namespace preview {

void OpenDecoder(MediaObjects& media, int stream_index, RunStats* stats,
                 FrameBufferPool* frame_buffers) {
  PhaseTimer timer(stats ? &stats->decode_us : nullptr);
  const AVCodecParameters* par = media.format->streams[stream_index]->codecpar;

  avcodec_free_context(&media.decoder);
  // A decoder missing from the build leaves the context without a codec, and
  // the open below fails.
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  media.decoder = avcodec_alloc_context3(codec);
  if (!media.decoder) RaiseDecode();
  try {
    if (avcodec_parameters_to_context(media.decoder, par) < 0) RaiseDecode();
    media.decoder->max_pixels = kMaxPixels;
    media.decoder->thread_count = 1;
    media.decoder->thread_type = 0;
    media.decoder->skip_frame = AVDISCARD_NONKEY;
    if (frame_buffers) frame_buffers->Attach(media.decoder);
    if (avcodec_open2(media.decoder, nullptr, nullptr) < 0) RaiseDecode();
  } catch (...) {
    // Never leave a decoder that is not open in the record.
    avcodec_free_context(&media.decoder);
    throw;
  }
}

}  // namespace preview
