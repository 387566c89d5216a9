// SPDX-License-Identifier: GPL-2.0-or-later
#include "legacy/legacy_job.h"

namespace preview {

LegacyJob::~LegacyJob() {
  // Only called when no command can reach the job: no lock needed.
  cancel_requested_.store(true, std::memory_order_release);
  if (worker_.joinable()) worker_.join();
}

bool LegacyJob::IsBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_.state() == LegacyState::kRunning;
}

}  // namespace preview
