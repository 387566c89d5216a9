// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/input_format.h"

#include "pipeline/run_error.h"

namespace preview {

namespace {
constexpr int64_t kProbeSize = 1048576;
constexpr int64_t kAnalyzeDurationUs = 1000000;
// Streams a file may have. Disc remuxes carry a dozen tracks or more (several
// languages of sound and subtitles), and a demuxer refuses tracks beyond the
// limit (Matroska then fails on their blocks, MP4 fails to open), so the
// limit is set where no real file reaches it while still bounding what tracks
// cost: measured on our FFmpeg, every track costs 6.1 KB in Matroska and
// 4.7 KB in MP4 with the other tracks' tables skipped, about 0.8 MB for 128
// (MP4 without the skip also holds each track's sample tables, read within
// the run's limits).
constexpr char kMaxStreams[] = "128";
}  // namespace

void PrepareInputFormat(MediaObjects& media, RunControl* control, const std::string& container,
                        AVIOContext* custom_io) {
  media.format = avformat_alloc_context();
  if (media.format == nullptr) RaiseDecode();
  media.format->interrupt_callback.callback = InterruptCheck;
  media.format->interrupt_callback.opaque = control;
  if (custom_io != nullptr) {
    media.format->pb = custom_io;
    media.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  if (container == "matroska") {
    media.format->flags |= AVFMT_FLAG_FAST_SEEK;
    // Our Matroska demuxer passes over attached files without reading them.
    av_dict_set(&media.open_options, "preview_skip_attachments", "1", 0);
  }
  av_dict_set(&media.open_options, "protocol_whitelist", "http,tcp", 0);
  av_dict_set(&media.open_options, "max_streams", kMaxStreams, 0);
  av_dict_set(&media.open_options, "enable_drefs", "0", 0);
  av_dict_set(&media.open_options, "use_absolute_path", "0", 0);
  media.format->probesize = kProbeSize;
  media.format->max_analyze_duration = kAnalyzeDurationUs;
}

}  // namespace preview
