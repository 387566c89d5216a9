// SPDX-License-Identifier: GPL-2.0-or-later
// The session worker: waits for work, runs queued requests one at a time and
// keeps the media of the last successful run warm between them.
#include <algorithm>

#include "pipeline/log_route.h"
#include "pipeline/preview_image.h"
#include "pipeline/reply_words.h"
#include "pipeline/run_stats.h"
#include "session_engine/frame_choice.h"
#include "session_engine/open_media.h"
#include "session_engine/session_engine.h"
#include "session_engine/stats_report.h"

namespace preview {

namespace {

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

// Closes the open video, keeping its picture scalers for the next one: swscale
// keeps what it built while sizes and colours stay the same, and an HDR
// video's tone-mapping tables cost about 0.3 s of CPU to build (2.5 MB kept).
void CloseMedia(std::unique_ptr<OpenMedia>& media, PictureScalers& kept_scalers) {
  if (!media) return;
  kept_scalers = std::move(media->media.scalers);
  media.reset();
}

}  // namespace

void SessionEngine::WorkerLoop() {
  std::unique_ptr<OpenMedia> media;
  PictureScalers kept_scalers;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  // The lock is taken and dropped here alone: every step below says whether it
  // runs with the lock held or without it.
  while (true) {
    // Nothing leaves the worker thread. A job always ends with an outcome, so
    // only a failing lock or wait could get here; the loop then simply goes on.
    try {
      if (!lock.owns_lock()) lock.lock();
      const bool queued = job_.state() == JobState::kQueued;
      const bool idle = !stop_requested_ && !queued && closed_resources_.empty();
      if (idle && media) {
        wake_.wait_until(lock, SteadyTimePoint(std::min(lease_deadline_, decoder_deadline_)));
      } else if (idle) {
        wake_.wait(lock, [this] {
          return stop_requested_ || job_.state() == JobState::kQueued || !closed_resources_.empty();
        });
      }
      if (stop_requested_) {
        lock.unlock();
        media.reset();
        return;
      }
      if (media) {
        const int64_t now = SteadyNowNs();
        if (closed_resources_.contains(open_resource_) || now >= lease_deadline_) {
          ForgetOpenMedia();
          lock.unlock();
          CloseMedia(media, kept_scalers);
          continue;
        }
        if (now >= decoder_deadline_) {
          decoder_deadline_ = kNeverNs;
          lock.unlock();
          ReleaseDecoder(media->media);
          continue;
        }
      }
      closed_resources_.clear();
      if (job_.state() != JobState::kQueued) continue;

      const PreviewRequest request = TakeRequest();
      bool keep = false;
      try {
        const bool reuse = StartRun(request, media != nullptr && Reusable(*media, request));
        lock.unlock();
        RunOutcome outcome = RunPreview(media, kept_scalers, request, reuse);
        lock.lock();
        keep = Publish(request, std::move(outcome), media.get());
      } catch (...) {
        // Out of memory outside the run's own handler (copying the tokens,
        // building the report): the job ends without a report.
        if (!lock.owns_lock()) lock.lock();
        EndWithoutReport(request);
        keep = false;
      }
      if (!keep) {
        ForgetOpenMedia();
        if (media) {
          // The outcome is stored: what a cancel stores while the lock is
          // dropped stands.
          lock.unlock();
          CloseMedia(media, kept_scalers);
          lock.lock();
        }
      }
      EndRun(request);
    } catch (...) {
    }
  }
}

void SessionEngine::ForgetOpenMedia() {
  open_resource_.clear();
  open_generation_ = 0;
}

PreviewRequest SessionEngine::TakeRequest() {
  PreviewRequest request = job_.Run();
  cancel_requested_.store(false, std::memory_order_release);
  return request;
}

bool SessionEngine::StartRun(const PreviewRequest& request, bool reusable) {
  running_token_ = request.token;
  running_resource_ = request.resource_id;
  // A video that this run replaces can no longer be leased.
  if (!reusable) ForgetOpenMedia();
  return reusable;
}

SessionEngine::RunOutcome SessionEngine::RunPreview(std::unique_ptr<OpenMedia>& media,
                                                    PictureScalers& kept_scalers,
                                                    const PreviewRequest& request, bool reuse) {
  RunOutcome outcome;
  outcome.start_ns = SteadyNowNs();
  outcome.limit_ns = request.prepare ? kPrepareRunLimitNs : kStartRunLimitNs;
  RunStats& run_stats = outcome.stats;
  try {
    if (!reuse) {
      CloseMedia(media, kept_scalers);
      media = MakeOpenMedia(request, cancel_requested_, TakeNextGeneration());
      media->media.scalers = std::move(kept_scalers);
    }
    media->control.deadline = SteadyNowNs() + outcome.limit_ns;
    run_stats.warm = media->stream_index >= 0;
    run_stats.decoder_warm = media->media.decoder != nullptr;
    run_stats.generation = media->generation;
    ReaderStatsScope reader_stats(media, run_stats);

    if (media->stream_index == -1) OpenInput(*media, run_stats);
    if (request.prepare) {
      ReadIndex(*media, run_stats);
      outcome.reply = reply::kPrepared;
    } else {
      if (media->media.decoder == nullptr) {
        OpenRunDecoder(*media, run_stats);
      }
      const int64_t shown_ms = FindPreviewFrame(*media, request.time_ms, run_stats);
      run_stats.phase = phase::kImage;
      PhaseTimer image_timer(&run_stats.image_us);
      outcome.reply = MakePreviewResult(media->media, media->stream_index, media->control,
                                        PictureTime{false, shown_ms});
      ApplyLargeStreamRule(*media);
    }
  } catch (...) {
    // The reply word fits the string's own buffer: no allocation here.
    outcome.reply = reply::kFailed;
    if (run_stats.failure == failure::kNone) run_stats.failure = failure::kDecode;
    outcome.failed = true;
  }
  return outcome;
}

bool SessionEngine::Publish(const PreviewRequest& request, RunOutcome outcome,
                            const OpenMedia* media) {
  RunStats& run_stats = outcome.stats;
  bool keep = false;
  if (cancel_requested_.load(std::memory_order_acquire)) {
    outcome.reply = reply::kCancelled;
    run_stats.failure = failure::kCancelled;
  } else if (SteadyNowNs() - outcome.start_ns >= outcome.limit_ns) {
    outcome.reply = reply::kTimeout;
    run_stats.failure = failure::kTimeout;
  } else if (!outcome.failed && !stop_requested_ &&
             !closed_resources_.contains(request.resource_id)) {
    keep = media != nullptr;
  }
  const bool timed_out = outcome.reply == reply::kTimeout;
  if (timed_out || outcome.reply == reply::kFailed) {
    LogLine(LogLevel::kError,
            "session %s of %s at %lld ms: %s in phase %s (failure %s) after %lld ms, %lld bytes in "
            "%lld requests",
            request.prepare ? "prepare" : "preview", request.resource_id.c_str(),
            static_cast<long long>(request.time_ms), timed_out ? "timeout" : "failed",
            run_stats.phase, run_stats.failure,
            static_cast<long long>((SteadyNowNs() - outcome.start_ns) / 1000000),
            static_cast<long long>(run_stats.io_bytes), static_cast<long long>(run_stats.io_reads));
  }
  if (keep) {
    const int64_t now = SteadyNowNs();
    open_resource_ = request.resource_id;
    open_generation_ = media->generation;
    lease_deadline_ = now + periods_.after_run_ns;
    if (!request.prepare) {
      decoder_deadline_ = media->media.decoder ? now + periods_.decoder_ns : kNeverNs;
    } else if (media->media.decoder == nullptr) {
      decoder_deadline_ = kNeverNs;
    }
  }
  // Only the current job's outcome is stored: a preempted or closed job was
  // forgotten meanwhile.
  if (job_.IsRunning(request.token)) {
    std::string report = BuildStatsReport(run_stats, (SteadyNowNs() - outcome.start_ns) / 1000);
    job_.StoreOutcome(std::move(outcome.reply), std::move(report));
  }
  return keep;
}

void SessionEngine::EndWithoutReport(const PreviewRequest& request) {
  if (job_.IsRunning(request.token)) {
    // The reply words fit every string's own buffer: no allocation here.
    job_.StoreOutcome(cancel_requested_.load(std::memory_order_acquire) ? reply::kCancelled
                                                                        : reply::kFailed);
  }
}

void SessionEngine::EndRun(const PreviewRequest& request) {
  job_.Finish(request.token);
  running_token_.clear();
  running_resource_.clear();
}

}  // namespace preview
