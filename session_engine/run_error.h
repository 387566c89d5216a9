// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <stdexcept>

#include "session_engine/run_control.h"

namespace preview {

// Inside a run every failure is a std::runtime_error whose text is "decode" or
// "stopped". One catch-all per run (and one per reader call) takes it; nobody
// inspects the text.
[[noreturn]] inline void RaiseDecode() {
  throw std::runtime_error("decode");
}
[[noreturn]] inline void RaiseStopped() {
  throw std::runtime_error("stopped");
}

// Raises "stopped" when the run is cancelled or past its deadline.
inline void CheckStop(const RunControl& control) {
  if (control.StopConditionHolds()) RaiseStopped();
}

}  // namespace preview
