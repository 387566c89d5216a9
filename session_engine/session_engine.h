// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "pipeline/picture_scalers.h"
#include "pipeline/run_limits.h"
#include "pipeline/run_stats.h"
#include "session_engine/preview_request.h"
#include "session_engine/session_job.h"
#include "session_engine/warm_periods.h"

namespace preview {

struct OpenMedia;

// The protocol-2 engine: one worker thread that runs queued requests one at a
// time and keeps the last opened video warm between them.
class SessionEngine {
 public:
  // Starts the worker thread; a thread that cannot be created throws.
  explicit SessionEngine(WarmPeriods periods = kWarmPeriods);
  // Stops the worker (cancelling a run in progress) and joins it.
  ~SessionEngine();
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // A run is in progress or a request is queued.
  bool IsBusy();

  // Answers one command; text is what follows the scheme and "session/"
  // (session_commands.cpp).
  std::string HandleSessionCommand(std::string_view text);

  static constexpr int64_t kStartRunLimitNs = kPictureRunLimitNs;
  static constexpr int64_t kPrepareRunLimitNs = 10000000000;

 private:
  // What a run leaves for its publication.
  struct RunOutcome {
    std::string reply;  // the result: preview, "prepared\n" or "failed\n"
    RunStats stats;
    int64_t start_ns = 0;  // steady clock
    int64_t limit_ns = 0;  // the run's time budget
    bool failed = false;
  };

  // The worker thread's body. It alone takes and drops the lock around the
  // steps below.
  void WorkerLoop();
  // Lock held. Starts the queued job (kQueued -> kRunning), moves its request
  // out and clears the cancel flag.
  PreviewRequest TakeRequest();
  // Lock held. Marks the request as running; when the open video is not
  // reusable for it, the video can no longer be leased. Returns reusable.
  bool StartRun(const PreviewRequest& request, bool reusable);
  // Lock not held. Opens (unless reuse; a new video gets the picture scalers
  // kept from the last one), then prepares or makes the preview; every failure
  // of the run ends in the outcome. Worker only: `media`, `kept_scalers`.
  RunOutcome RunPreview(std::unique_ptr<OpenMedia>& media, PictureScalers& kept_scalers,
                        const PreviewRequest& request, bool reuse);
  // Lock held. Classifies the outcome (cancelled, timeout), stores it for the
  // current job and renews the lease and the decoder period of a kept video.
  // Returns whether the video is kept. May throw out of memory.
  bool Publish(const PreviewRequest& request, RunOutcome outcome, const OpenMedia* media);
  // Lock held. A job that could not publish its outcome ends "failed\n" (or
  // "cancelled\n") without a report; allocates nothing.
  void EndWithoutReport(const PreviewRequest& request);
  // Lock held. The run of `request` is over; its job, if still the current
  // one, has finished (kRunning -> kFinished).
  void EndRun(const PreviewRequest& request);
  // Lock held. No video is open for leases any more.
  void ForgetOpenMedia();

  std::string StartOrPrepare(const std::string& command, const std::string& token,
                             const std::string& port, const std::string& resource,
                             const std::string& container, const std::string& time,
                             const std::string& size);
  std::string Lease(const std::string& resource, const std::string& generation);
  std::string Close(const std::string& resource);
  std::string JobCommand(const std::string& command, const std::string& token);

  // Threads: commands arrive on the host's threads (HandleSessionCommand); runs
  // happen on `worker_`. The open video itself (OpenMedia) is a local of
  // WorkerLoop, owned by the worker alone and never seen by a command thread;
  // so are the picture scalers it keeps from a closed video for the next one.
  //
  // Set by the constructor, read-only afterwards.
  const WarmPeriods periods_;
  // The lock of the fields below and the worker's wake-up call.
  std::mutex mutex_;
  std::condition_variable wake_;
  // Raised to stop the run in progress; an atomic, because the reader of a run
  // polls it without the lock.
  std::atomic<bool> cancel_requested_{false};

  // Guarded by `mutex_`: every field from here up to `worker_`. The worker drops
  // the lock only while it opens, runs, closes or releases media (RunPreview and
  // the closing steps of WorkerLoop), never while it reads or writes them.
  bool stop_requested_ = false;
  // The job the client addresses by its token: its state, its request while
  // queued and what its run left.
  SessionJob job_;
  // The run in progress (empty when none): the current job's, or one that a
  // newer start or a close replaced and that is being cancelled.
  std::string running_token_;
  std::string running_resource_;
  // The video kept open between runs, as leases see it, and the resources
  // closed since the worker last looked.
  std::string open_resource_;
  int64_t open_generation_ = 0;
  int64_t lease_deadline_;
  int64_t decoder_deadline_;
  std::set<std::string> closed_resources_;

  // Started by the constructor and joined by the destructor, both on the thread
  // that owns the engine.
  std::thread worker_;
};

}  // namespace preview
