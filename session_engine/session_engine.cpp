// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/session_engine.h"

#include "pipeline/run_control.h"

namespace preview {

SessionEngine::SessionEngine(WarmPeriods periods)
    : periods(periods), lease_deadline(SteadyNowNs()), decoder_deadline(kNeverNs) {
  // Last: a thread that cannot be created throws and leaves nothing behind.
  worker = std::thread(&SessionEngine::WorkerLoop, this);
}

SessionEngine::~SessionEngine() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop_requested = true;
    cancel_requested.store(true, std::memory_order_release);
  }
  wake.notify_one();
  worker.join();
}

bool SessionEngine::IsBusy() {
  std::lock_guard<std::mutex> lock(mutex);
  return !running_token.empty() || pending.has_value();
}

}  // namespace preview
