// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/run_control.h"

#include <chrono>

namespace preview {

// Lets a run be stopped by a cancel flag or by a deadline on the steady clock, which wall-clock
// changes do not move.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool RunControl::StopConditionHolds() const {
  if (cancel_flag.load(std::memory_order_acquire)) return true;
  return SteadyNowNs() >= deadline;
}

// A nonzero return makes FFmpeg abort blocking I/O.
int InterruptCheck(void* opaque) {
  return static_cast<const RunControl*>(opaque)->StopConditionHolds() ? 1 : 0;
}

}  // namespace preview
