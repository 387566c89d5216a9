// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/run_stats.h"

#include "pipeline/steady_clock.h"

namespace preview {

// Totals time per field: scopes on the same field add up, and a null one never reads the clock.
PhaseTimer::PhaseTimer(int64_t* field)
    : field_(field), start_ns_(field != nullptr ? SteadyNowNs() : 0) {}

PhaseTimer::~PhaseTimer() {
  if (field_ != nullptr) *field_ += (SteadyNowNs() - start_ns_) / 1000;
}

}  // namespace preview
