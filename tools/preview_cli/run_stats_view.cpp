// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/run_stats_view.h"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "session_engine/stats_members.h"

namespace previewcli {

// Fills a RunStatsView from one JSON line, with VisitStatsMembers supplying each key and its
// member; malformed text becomes a discarded value that fails the object test.
std::optional<RunStatsView> ParseRunStats(const std::string& line) {
  const nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  try {
    RunStatsView stats;
    preview::VisitStatsMembers(stats, stats.elapsed_us, [&](const char* key, auto& member) {
      // A missing key or mismatched type throws, so no half-filled view is returned.
      member = doc.at(key).get<std::remove_reference_t<decltype(member)>>();
    });
    return stats;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace previewcli
