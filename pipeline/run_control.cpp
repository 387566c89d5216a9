// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/run_control.h"

namespace preview {

// Lets the run's own checks and FFmpeg's blocking I/O end on one test: cancel flag first, then
// deadline.
bool RunControl::StopConditionHolds() const {
  if (cancel_flag.load(std::memory_order_acquire)) return true;
  return SteadyNowNs() >= deadline;
}

int InterruptCheck(void* opaque) {
  return static_cast<const RunControl*>(opaque)->StopConditionHolds() ? 1 : 0;
}

}  // namespace preview
