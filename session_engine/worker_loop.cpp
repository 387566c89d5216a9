// SPDX-License-Identifier: GPL-2.0-or-later
// The session worker: waits for work, runs queued requests one at a time and
// keeps the media of the last successful run warm between them.
#include <algorithm>
#include <chrono>

#include "protocol/replies.h"
#include "session_engine/frame_choice.h"
#include "session_engine/open_media.h"
#include "session_engine/preview_image.h"
#include "session_engine/run_stats.h"
#include "session_engine/session_engine.h"

namespace preview {

namespace {

std::chrono::steady_clock::time_point SteadyTimePoint(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

bool Reusable(const OpenMedia& media, const PreviewRequest& request) {
  return media.request.resource_id == request.resource_id && media.request.url == request.url &&
         media.request.container == request.container && media.request.size == request.size;
}

// Points the reader at the run's statistics and detaches it again on every exit.
class ReaderStatsScope {
 public:
  ReaderStatsScope(std::unique_ptr<OpenMedia>& media, RunStats& stats) : media_(media) {
    if (media_) media_->reader.stats = &stats;
  }
  ~ReaderStatsScope() {
    if (media_) media_->reader.stats = nullptr;
  }
  ReaderStatsScope(const ReaderStatsScope&) = delete;
  ReaderStatsScope& operator=(const ReaderStatsScope&) = delete;

 private:
  std::unique_ptr<OpenMedia>& media_;
};

}  // namespace

void SessionEngine::WorkerLoop() {
  std::unique_ptr<OpenMedia> media;
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  while (true) {
    // Nothing leaves the worker thread. RunRequest ends its job itself, so only
    // a failing lock or wait could get here; the loop then simply goes on.
    try {
      if (!lock.owns_lock()) lock.lock();
      const bool idle = !stop_requested && !pending && closed_resources.empty();
      if (idle && media) {
        wake.wait_until(lock, SteadyTimePoint(std::min(lease_deadline, decoder_deadline)));
      } else if (idle) {
        wake.wait(lock, [this] { return stop_requested || pending || !closed_resources.empty(); });
      }
      if (stop_requested) {
        lock.unlock();
        media.reset();
        return;
      }
      if (media) {
        const int64_t now = SteadyNowNs();
        if (closed_resources.contains(open_resource) || now >= lease_deadline) {
          CloseMedia(lock, media);
        } else if (now >= decoder_deadline) {
          decoder_deadline = kNeverNs;
          lock.unlock();
          ReleaseDecoder(media->media);
          lock.lock();
          continue;
        }
      }
      closed_resources.clear();
      if (pending) RunRequest(lock, media);
    } catch (...) {
    }
  }
}

void SessionEngine::CloseMedia(std::unique_lock<std::mutex>& lock,
                               std::unique_ptr<OpenMedia>& media) {
  open_resource.clear();
  open_generation = 0;
  lock.unlock();
  media.reset();
  lock.lock();
}

void SessionEngine::RunRequest(std::unique_lock<std::mutex>& lock,
                               std::unique_ptr<OpenMedia>& media) {
  const PreviewRequest request = std::move(*pending);
  pending.reset();
  cancel_requested.store(false, std::memory_order_release);
  try {
    RunTakenRequest(lock, media, request);
  } catch (...) {
    // Out of memory outside the run's own handler (copying the tokens, building
    // the report): the job ends without a report and its media is closed.
    if (!lock.owns_lock()) lock.lock();
    if (current_token == request.token) {
      // The reply words fit every string's own buffer: no allocation here.
      result =
          cancel_requested.load(std::memory_order_acquire) ? reply::kCancelled : reply::kFailed;
      stats.clear();
    }
    running_token.clear();
    running_resource.clear();
    if (media) {
      CloseMedia(lock, media);
    } else {
      open_resource.clear();
      open_generation = 0;
    }
  }
}

void SessionEngine::RunTakenRequest(std::unique_lock<std::mutex>& lock,
                                    std::unique_ptr<OpenMedia>& media,
                                    const PreviewRequest& request) {
  running_token = request.token;
  running_resource = request.resource_id;
  const bool reuse = media && Reusable(*media, request);
  if (!reuse) {
    open_resource.clear();
    open_generation = 0;
  }
  lock.unlock();

  RunStats run_stats;
  const int64_t run_start = SteadyNowNs();
  const int64_t limit = request.prepare ? kPrepareRunLimitNs : kStartRunLimitNs;
  std::string reply;
  bool failed = false;
  try {
    if (!reuse) {
      media.reset();
      media = MakeOpenMedia(request, cancel_requested, TakeNextGeneration());
    }
    media->control.deadline = SteadyNowNs() + limit;
    run_stats.warm = media->stream_index >= 0;
    run_stats.decoder_warm = media->media.decoder != nullptr;
    run_stats.generation = media->generation;
    ReaderStatsScope reader_stats(media, run_stats);

    if (media->stream_index == -1) OpenInput(*media, run_stats);
    if (request.prepare) {
      ReadIndex(*media, run_stats);
      reply = reply::kPrepared;
    } else {
      if (media->media.decoder == nullptr) {
        OpenDecoder(media->media, media->stream_index, &run_stats);
      }
      FindPreviewFrame(*media, request.time_ms, run_stats);
      run_stats.phase = phase::kImage;
      PhaseTimer image_timer(&run_stats.image_us);
      reply = MakePreviewResult(media->media, media->stream_index, media->control,
                                PictureTime{false, run_stats.actual_ms});
      ApplyLargeStreamRule(*media);
    }
  } catch (...) {
    reply = reply::kFailed;
    if (run_stats.failure == failure::kNone) run_stats.failure = failure::kDecode;
    failed = true;
  }

  lock.lock();
  bool keep = false;
  if (cancel_requested.load(std::memory_order_acquire)) {
    reply = reply::kCancelled;
    run_stats.failure = failure::kCancelled;
  } else if (SteadyNowNs() - run_start >= limit) {
    reply = reply::kTimeout;
    run_stats.failure = failure::kTimeout;
  } else if (!failed && !stop_requested && !closed_resources.contains(request.resource_id)) {
    keep = media != nullptr;
  }
  if (keep) {
    const int64_t now = SteadyNowNs();
    open_resource = request.resource_id;
    open_generation = media->generation;
    lease_deadline = now + kLeasePeriodNs;
    if (!request.prepare) {
      decoder_deadline = media->media.decoder ? now + kDecoderKeepPeriodNs : kNeverNs;
    } else if (media->media.decoder == nullptr) {
      decoder_deadline = kNeverNs;
    }
  }

  // The outcome is stored before the media is closed: closing releases the
  // lock, and what a cancel stores meanwhile must stand.
  if (current_token == request.token) {
    std::string report = BuildStatsReport(run_stats, (SteadyNowNs() - run_start) / 1000);
    result = std::move(reply);
    stats = std::move(report);
  }
  if (!keep && media) {
    CloseMedia(lock, media);
  } else if (!keep) {
    open_resource.clear();
    open_generation = 0;
  }
  running_token.clear();
  running_resource.clear();
}

}  // namespace preview
