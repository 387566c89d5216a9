// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/session_engine.h"

#include "pipeline/run_control.h"

namespace preview {

SessionEngine::SessionEngine(WarmPeriods periods)
    : periods_(periods), lease_deadline_(SteadyNowNs()), decoder_deadline_(kNeverNs) {
  // Last: a thread that cannot be created throws and leaves nothing behind.
  worker_ = std::thread(&SessionEngine::WorkerLoop, this);
}

SessionEngine::~SessionEngine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
    cancel_requested_.store(true, std::memory_order_release);
  }
  wake_.notify_one();
  worker_.join();
}

bool SessionEngine::IsBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !running_token_.empty() || job_.state() == JobState::kQueued;
}

}  // namespace preview
