// Opening a session run's input through the ranged reader, and the prepare
// path that reads the index.
#include "session_engine/frame_choice.h"
#include "session_engine/open_media.h"
#include "session_engine/run_error.h"

namespace preview {

namespace {
constexpr int64_t kProbeSize = 1048576;
constexpr int64_t kAnalyzeDurationUs = 1000000;
}  // namespace

void OpenInput(OpenMedia& media, RunStats& stats) {
  PhaseTimer timer(&stats.open_us);
  stats.phase = phase::kOpen;
  MediaObjects& m = media.media;
  if (m.packet == nullptr || m.frame == nullptr || m.picture == nullptr) RaiseDecode();
  m.format = avformat_alloc_context();
  if (m.format == nullptr) RaiseDecode();
  m.format->interrupt_callback.callback = InterruptCheck;
  m.format->interrupt_callback.opaque = &media.control;
  m.format->pb = media.reader.io;
  m.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (media.request.container == "matroska") {
    m.format->flags |= AVFMT_FLAG_FAST_SEEK;
    av_dict_set(&m.open_options, "preview_skip_attachments", "1", 0);
  }
  m.format->probesize = kProbeSize;
  m.format->max_analyze_duration = kAnalyzeDurationUs;
  av_dict_set(&m.open_options, "protocol_whitelist", "http,tcp", 0);
  av_dict_set(&m.open_options, "max_streams", "8", 0);
  av_dict_set(&m.open_options, "enable_drefs", "0", 0);
  av_dict_set(&m.open_options, "use_absolute_path", "0", 0);
  const AVInputFormat* demuxer = av_find_input_format(media.request.container.c_str());
  if (demuxer == nullptr) RaiseDecode();
  // On failure the framework frees the context (not our I/O context) and
  // clears the pointer.
  if (avformat_open_input(&m.format, nullptr, demuxer, &m.open_options) < 0) RaiseDecode();
  av_dict_free(&m.open_options);
  media.stream_index = ChooseVideoStream(m.format);
}

void ReadIndex(OpenMedia& media, RunStats& stats) {
  PhaseTimer timer(&stats.seek_us);
  stats.phase = phase::kIndex;
  CheckStop(media.control);
  AVStream* st = media.media.format->streams[media.stream_index];
  if (av_seek_frame(media.media.format, media.stream_index, StreamStartTs(st),
                    AVSEEK_FLAG_BACKWARD) < 0) {
    RaiseDecode();
  }
  const int entries = avformat_index_get_entries_count(st);
  stats.index_entries = entries;
  if (entries <= 0) RaiseDecode();
  CheckStop(media.control);
}

}  // namespace preview
