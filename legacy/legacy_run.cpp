// SPDX-License-Identifier: GPL-2.0-or-later
// One protocol-1 preview: opens the video afresh over plain HTTP, makes one
// backward seek, takes the first frame the decoder delivers and publishes the
// outcome into the job. Nothing survives the run.
#include <limits>

#include "legacy/legacy_job.h"
#include "pipeline/input_format.h"
#include "pipeline/log_route.h"
#include "pipeline/loopback_http.h"
#include "pipeline/media_objects.h"
#include "pipeline/media_time.h"
#include "pipeline/packet_loop.h"
#include "pipeline/preview_image.h"
#include "pipeline/reply_words.h"
#include "pipeline/run_control.h"
#include "pipeline/run_error.h"
#include "pipeline/video_decoder.h"
#include "pipeline/video_stream.h"

namespace preview {

namespace {

// Lies before every index entry, with room for the demuxer's own time offsets.
constexpr int64_t kBeforeEveryEntry = std::numeric_limits<int64_t>::min() / 2;

std::string MakeLegacyPreview(MediaObjects& m, const std::string& url, const std::string& container,
                              int64_t time_ms, RunControl& control) {
  m.packet = av_packet_alloc();
  m.frame = av_frame_alloc();
  m.picture = av_frame_alloc();
  if (m.packet == nullptr || m.frame == nullptr || m.picture == nullptr) RaiseDecode();
  PrepareInputFormat(m, &control, container, nullptr);  // FFmpeg's own http protocol
  AddLoopbackHttpOptions(&m.open_options);
  av_dict_set(&m.open_options, "request_size", "32768", 0);
  av_dict_set(&m.open_options, "short_seek_size", "32768", 0);
  const AVInputFormat* demuxer = av_find_input_format(container.c_str());
  if (demuxer == nullptr) RaiseDecode();
  CheckStop(control);
  if (avformat_open_input(&m.format, url.c_str(), demuxer, &m.open_options) < 0) RaiseDecode();
  av_dict_free(&m.open_options);

  const int stream_index = ChooseVideoStream(m.format);
  OpenDecoder(m, stream_index, nullptr);
  AVStream* st = m.format->streams[stream_index];
  // Fixed now: the first packet read would set it for a fragmented MP4.
  const int64_t start_ts = StreamStartTs(st);
  CheckStop(control);
  const int64_t target = SeekTimestamp(time_ms, st->time_base, start_ts);
  PacketBudget budget;
  // An MP4 whose sync sample table leaves out key frames (VLC's muxer): the
  // last one up to the target that it does not list is looked for first; when
  // there is one, its picture is the preview.
  const bool unlisted_keys = IndexMayLeaveOutKeyFrames(st, container);
  if (!unlisted_keys || !FindUnlistedKeyFrame(m, stream_index, control, nullptr, budget, target)) {
    // One seek, no index lookup otherwise: an empty index is not refused
    // here. Such an MP4 has no key entry before its second listed key frame:
    // a seek there starts at the first sample, as players do (a target before
    // every entry makes the demuxer go there). FFmpeg's own seek would read
    // the file from the last entry on, looking for key frames, and fail.
    const bool before_listed_keys =
        unlisted_keys && !avformat_index_get_entry_from_timestamp(st, target, AVSEEK_FLAG_BACKWARD);
    if (av_seek_frame(m.format, stream_index, before_listed_keys ? kBeforeEveryEntry : target,
                      AVSEEK_FLAG_BACKWARD) < 0) {
      RaiseDecode();
    }
    avcodec_flush_buffers(m.decoder);
    if (!RunPacketLoop(m, stream_index, control, nullptr, budget)) RaiseDecode();
  }
  const AVFrame* frame = m.frame;
  if (!PictureSizeInRange(frame->width, frame->height)) RaiseDecode();
  if (frame->best_effort_timestamp == AV_NOPTS_VALUE) RaiseDecode();
  // A key frame before the stream start (an MP4 edit list that begins after it)
  // shows the presentation's first moment.
  const int64_t frame_ms = StreamTimeMs(frame->best_effort_timestamp, start_ts, st->time_base);
  if (frame_ms < 0) return MakePreviewResult(m, stream_index, control, PictureTime{false, 0});
  return MakePreviewResult(m, stream_index, control, PictureTime{true, 0, start_ts},
                           EncoderOpening::kNamed);
}

}  // namespace

void LegacyJob::Run(std::string url, std::string container, int64_t time_ms) {
  RunControl control{cancel_requested_, SteadyNowNs() + kRunLimitNs};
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
  const char* failed_as = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancel_requested_.load(std::memory_order_acquire)) {
      reply = reply::kCancelled;
    } else if (SteadyNowNs() >= control.deadline) {
      reply = reply::kTimeout;
      failed_as = "timeout";
    } else if (reply == reply::kFailed) {
      failed_as = "failed";
    }
    job_.Finish(std::move(reply));
  }
  // Outside the job's lock: the host's log is not called with it held.
  if (failed_as != nullptr) {
    LogLine(LogLevel::kError, "legacy preview of %s (%s) at %lld ms: %s", url.c_str(),
            container.c_str(), static_cast<long long>(time_ms), failed_as);
  }
}

}  // namespace preview
