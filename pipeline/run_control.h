// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstdint>

#include "pipeline/steady_clock.h"

namespace preview {

// The stop control of one run: the owning engine's cancel flag and the run's
// deadline. Shared with the media framework through InterruptCheck.
struct RunControl {
  std::atomic<bool>& cancel_flag;  // not owned; read with acquire ordering
  int64_t deadline;                // steady clock, ns

  // The cancel flag is set, or the steady clock has reached the deadline.
  bool StopConditionHolds() const;
};

// AVIOInterruptCB callback; opaque is a RunControl. 1 when the run must stop.
int InterruptCheck(void* opaque);

}  // namespace preview
