// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <exception>

#include "pipeline/run_control.h"

namespace preview {

// The two ways a step of a run fails. One catch-all per run (and one per
// reader call) takes them; the statistics say which step failed. Neither
// allocates, so raising one never fails for want of memory.

// The input, the media or the media framework refused: the run fails.
class DecodeError : public std::exception {
 public:
  const char* what() const noexcept override { return "decode"; }
};

// The run was cancelled or reached its deadline.
class RunStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "stopped"; }
};

[[noreturn]] inline void RaiseDecode() {
  throw DecodeError();
}
[[noreturn]] inline void RaiseStopped() {
  throw RunStopped();
}

// Raises RunStopped when the run is cancelled or past its deadline.
inline void CheckStop(const RunControl& control) {
  if (control.StopConditionHolds()) RaiseStopped();
}

}  // namespace preview
