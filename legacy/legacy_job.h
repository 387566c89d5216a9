// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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

  // url is the complete command URL.
  std::string HandleLegacyCommand(const std::string& url);

  static constexpr int64_t kRunLimitNs = kPictureRunLimitNs;

 private:
  friend void LegacyRun(LegacyJob* job, std::string url, std::string container, int64_t time_ms);

  std::mutex mutex;
  std::thread worker;
  std::atomic<bool> cancel_requested{false};
  bool running = false;
  std::string token;
  std::string result;
};

// Body of the job's run thread: one preview from scratch over plain HTTP,
// published into the job when it ends.
void LegacyRun(LegacyJob* job, std::string url, std::string container, int64_t time_ms);

}  // namespace preview
