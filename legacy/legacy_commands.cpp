// SPDX-License-Identifier: GPL-2.0-or-later
// The protocol-1 command handler: one job at a time, polled for its result.
#include "legacy/legacy_job.h"
#include "pipeline/command_parsing.h"
#include "pipeline/reply_words.h"

namespace preview {

std::string LegacyJob::HandleLegacyCommand(std::string_view text) {
  const std::vector<std::string> parts = SplitComponents(text);
  if (parts.size() < 2 || !IsToken32(parts[1])) return std::string(reply::kInvalid);

  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& command = parts[0];
  if (command == "start" && parts.size() == 6) {
    StartFields start;
    if (!ParseStartFields(parts[2], parts[3], parts[4], parts[5], &start)) {
      return std::string(reply::kInvalid);
    }
    if (job_.state() == LegacyState::kRunning) return std::string(reply::kBusy);
    if (worker_.joinable()) worker_.join();  // the previous run has finished
    job_.Start(parts[1]);
    cancel_requested_.store(false, std::memory_order_release);
    try {
      worker_ = std::thread(&LegacyJob::Run, this, LoopbackUrl(start.port, start.resource),
                            std::string(start.container), start.time_ms);
    } catch (...) {
      // No run thread: the job must not stay running.
      job_.Finish(std::string(reply::kFailed));
      return job_.result();
    }
    return std::string(reply::kAccepted);
  }
  if (parts.size() != 2 || (command != "result" && command != "cancel" && command != "release")) {
    return std::string(reply::kInvalid);
  }
  if (!job_.HasToken(parts[1])) return std::string(reply::kMissing);
  const bool running = job_.state() == LegacyState::kRunning;
  if (command == "cancel") {
    cancel_requested_.store(true, std::memory_order_release);
    job_.Cancel();
    return std::string(reply::kCancelled);
  }
  if (command == "release") {
    if (running) {
      cancel_requested_.store(true, std::memory_order_release);
      return std::string(reply::kBusy);
    }
    job_.Release();
    return std::string(reply::kReleased);
  }
  return running ? std::string(reply::kPending) : job_.result();
}

}  // namespace preview
