// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/run_stats_view.h"

#include <nlohmann/json.hpp>

namespace previewcli {

// Reads one statistics line into a typed view, all or nothing: the result is either filled from
// every listed key or nullopt. Callers can therefore use any field without checking it on its own.
std::optional<RunStatsView> ParseRunStats(const std::string& line) {
  // With exceptions off, broken text gives a discarded value, which is not an object and so ends
  // at the next check.
  const nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  try {
    RunStatsView stats;
    // at() throws on a missing key and get() on an unfit type, such as text for a number; the
    // catch below turns both into nullopt.
    stats.warm = doc.at("warm").get<bool>();
    stats.decoder_warm = doc.at("decoder_warm").get<bool>();
    stats.generation = doc.at("generation").get<int64_t>();
    stats.elapsed_us = doc.at("elapsed_us").get<int64_t>();
    stats.open_us = doc.at("open_us").get<int64_t>();
    stats.seek_us = doc.at("seek_us").get<int64_t>();
    stats.packet_us = doc.at("packet_us").get<int64_t>();
    stats.decode_us = doc.at("decode_us").get<int64_t>();
    stats.image_us = doc.at("image_us").get<int64_t>();
    stats.io_us = doc.at("io_us").get<int64_t>();
    stats.io_bytes = doc.at("io_bytes").get<int64_t>();
    stats.io_reads = doc.at("io_reads").get<int64_t>();
    stats.index_entries = doc.at("index_entries").get<int64_t>();
    stats.actual_ms = doc.at("actual_ms").get<int64_t>();
    stats.candidates = doc.at("candidates").get<int64_t>();
    stats.phase = doc.at("phase").get<std::string>();
    stats.failure = doc.at("failure").get<std::string>();
    return stats;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace previewcli
