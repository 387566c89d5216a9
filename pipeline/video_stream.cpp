// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/video_stream.h"

#include "pipeline/run_error.h"

namespace preview {

// Picks the one video stream a run reads and vets its codec and size, counting pixels in 64 bits
// because the product of two ints can overflow.
bool PictureSizeInRange(int width, int height) {
  return width >= 1 && height >= 1 &&
         static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxPixels;
}

int ChooseVideoStream(AVFormatContext* format) {
  int chosen = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* st = format->streams[i];
    const bool usable = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    // Once a stream is chosen, later video streams take the else branch too, so the demuxer
    // delivers packets of the chosen one only.
    if (usable && chosen < 0) {
      chosen = static_cast<int>(i);
    } else {
      st->discard = AVDISCARD_ALL;
    }
  }
  if (chosen < 0) RaiseDecode();

  const AVCodecParameters* par = format->streams[chosen]->codecpar;
  if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) RaiseDecode();
  if (!PictureSizeInRange(par->width, par->height)) RaiseDecode();
  return chosen;
}

int64_t StreamStartTs(const AVStream* st) {
  return st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
}

}  // namespace preview
