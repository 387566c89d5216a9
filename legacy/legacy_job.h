// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "legacy/legacy_job_state.h"
#include "pipeline/run_limits.h"

namespace preview {

// The protocol-1 engine: remembers one job and runs each accepted start on a
// thread of its own, one run at a time. Nothing is kept between runs.
class LegacyJob {
 public:
  LegacyJob() = default;
  // Cancels a run in progress and joins its thread.
  ~LegacyJob();
  LegacyJob(const LegacyJob&) = delete;
  LegacyJob& operator=(const LegacyJob&) = delete;

  // A run is in progress.
  bool IsBusy();

  // Answers one command; text is what follows the scheme
  // (legacy_commands.cpp).
  std::string HandleLegacyCommand(std::string_view text);

  static constexpr int64_t kRunLimitNs = kPictureRunLimitNs;

 private:
  // Body of the job's run thread: one preview from scratch over plain HTTP,
  // published into the job when it ends (legacy_run.cpp).
  void Run(std::string url, std::string container, int64_t time_ms);

  // Threads: commands arrive on the host's threads, under `mutex_`; the run
  // happens on `worker_`, which takes `mutex_` once, to publish its outcome.
  // Guarded by `mutex_`: `job_`. `worker_` is started and joined by the command
  // handler (a start) and the destructor, never by the run.
  // `cancel_requested_` is an atomic: the run polls it without the lock.
  std::mutex mutex_;
  std::thread worker_;
  std::atomic<bool> cancel_requested_{false};
  LegacyJobState job_;
};

}  // namespace preview
