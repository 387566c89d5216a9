// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/stats_report.h"

#include <type_traits>

#include "session_engine/stats_members.h"

namespace preview {

namespace {

// The value of one member as JSON: true/false, a decimal number, or a word
// in quotes (the phase and failure words need no escaping).
template <typename Value>
void AppendValue(std::string& text, const Value& value) {
  if constexpr (std::is_same_v<Value, bool>) {
    text += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<Value>) {
    text += std::to_string(value);
  } else {
    text += '"';
    text += value;
    text += '"';
  }
}

}  // namespace

std::string BuildStatsReport(const RunStats& stats, int64_t elapsed_us) {
  std::string text;
  text.reserve(320);
  char separator = '{';
  VisitStatsMembers(stats, elapsed_us, [&](const char* key, const auto& value) {
    text += separator;
    text += '"';
    text += key;
    text += "\":";
    AppendValue(text, value);
    separator = ',';
  });
  text += "}\n";
  return text;
}

}  // namespace preview
