// SPDX-License-Identifier: GPL-2.0-or-later
// One protocol-1 preview: opens the video afresh over plain HTTP, makes one
// backward seek, takes the first frame the decoder delivers and publishes the
// outcome into the job. Nothing survives the run.
#include "legacy/legacy_job.h"
#include "protocol/replies.h"
#include "session_engine/frame_choice.h"
#include "session_engine/input_format.h"
#include "session_engine/media_objects.h"
#include "session_engine/media_time.h"
#include "session_engine/preview_image.h"
#include "session_engine/run_control.h"
#include "session_engine/run_error.h"

namespace preview {

namespace {

constexpr uint64_t kLargestPicture = 8847360;

std::string MakeLegacyPreview(MediaObjects& m, const std::string& url, const std::string& container,
                              int64_t time_ms, RunControl& control) {
  m.packet = av_packet_alloc();
  m.frame = av_frame_alloc();
  m.picture = av_frame_alloc();
  if (m.packet == nullptr || m.frame == nullptr || m.picture == nullptr) RaiseDecode();
  PrepareInputFormat(m, &control, container, nullptr);  // FFmpeg's own http protocol
  av_dict_set(&m.open_options, "protocol_whitelist", "http,tcp", 0);
  av_dict_set(&m.open_options, "rw_timeout", "5000000", 0);
  av_dict_set(&m.open_options, "request_size", "32768", 0);
  av_dict_set(&m.open_options, "short_seek_size", "32768", 0);
  av_dict_set(&m.open_options, "max_streams", "8", 0);
  av_dict_set(&m.open_options, "enable_drefs", "0", 0);
  av_dict_set(&m.open_options, "use_absolute_path", "0", 0);
  // Only ever the client's own server, directly: no redirect is followed and a
  // proxy named by the process environment is not used.
  av_dict_set(&m.open_options, "max_redirects", "0", 0);
  av_dict_set(&m.open_options, "http_proxy", "", 0);
  const AVInputFormat* demuxer = av_find_input_format(container.c_str());
  if (demuxer == nullptr) RaiseDecode();
  CheckStop(control);
  if (avformat_open_input(&m.format, url.c_str(), demuxer, &m.open_options) < 0) RaiseDecode();
  av_dict_free(&m.open_options);

  const int stream_index = ChooseVideoStream(m.format);
  OpenDecoder(m, stream_index, nullptr);
  const AVStream* st = m.format->streams[stream_index];
  CheckStop(control);
  const int64_t target = SeekTimestamp(time_ms, st->time_base, StreamStartTs(st));
  // One seek, no index lookup: an empty index is not refused here.
  if (av_seek_frame(m.format, stream_index, target, AVSEEK_FLAG_BACKWARD) < 0) RaiseDecode();
  avcodec_flush_buffers(m.decoder);

  PacketBudget budget;
  if (!RunPacketLoop(m, stream_index, control, nullptr, budget)) RaiseDecode();
  const AVFrame* frame = m.frame;
  if (frame->width < 1 || frame->height < 1 ||
      static_cast<uint64_t>(frame->width) * static_cast<uint64_t>(frame->height) >
          kLargestPicture) {
    RaiseDecode();
  }
  return MakePreviewResult(m, stream_index, control, PictureTime{true, 0});
}

}  // namespace

void LegacyRun(LegacyJob* job, std::string url, std::string container, int64_t time_ms) {
  RunControl control{job->cancel_requested, SteadyNowNs() + LegacyJob::kRunLimitNs};
  // Everything that can fail, running out of memory included, happens inside
  // the handler below. Afterwards the reply is only moved or replaced by a
  // reply word, which fits every string's own buffer: nothing leaves the thread.
  std::string reply;
  {
    MediaObjects media;
    try {
      reply = MakeLegacyPreview(media, url, container, time_ms, control);
    } catch (...) {
      reply = reply::kFailed;
    }
    media.Release();
  }
  std::lock_guard<std::mutex> lock(job->mutex);
  if (job->cancel_requested.load(std::memory_order_acquire)) {
    reply = reply::kCancelled;
  } else if (SteadyNowNs() >= control.deadline) {
    reply = reply::kTimeout;
  }
  job->result = std::move(reply);
  job->running = false;
}

}  // namespace preview
