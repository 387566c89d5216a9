// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/run_stats.h"

namespace preview {

// The one-line JSON statistics report of a session run (the members of
// stats_members.h in their order, no spaces, "\n" at the end), as the "stats"
// command answers it.
std::string BuildStatsReport(const RunStats& stats, int64_t elapsed_us);

}  // namespace preview
