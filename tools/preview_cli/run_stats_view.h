// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The session statistics report (one JSON line per run) as the tool reads it.

#include <cstdint>
#include <optional>
#include <string>

namespace previewcli {

// The session statistics report as the tool shows it: the members of
// session_engine/stats_members.h, under the same names.
struct RunStatsView {
  bool warm = false;
  bool decoder_warm = false;
  int64_t generation = 0;
  int64_t elapsed_us = 0;
  int64_t open_us = 0;
  int64_t seek_us = 0;
  int64_t packet_us = 0;
  int64_t decode_us = 0;
  int64_t image_us = 0;
  int64_t io_us = 0;
  int64_t io_bytes = 0;
  int64_t io_reads = 0;
  int64_t index_entries = 0;
  int64_t actual_ms = -1;
  int64_t candidates = 0;
  std::string phase;
  std::string failure;
};

// Parses the stats document; nullopt when it is not the expected JSON object.
std::optional<RunStatsView> ParseRunStats(const std::string& line);

}  // namespace previewcli
