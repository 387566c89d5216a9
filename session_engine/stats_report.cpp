// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/stats_report.h"

namespace preview {

namespace {

// The key literal carries its own punctuation: a value of 12 under ,"seek_us": appends
// ,"seek_us":12 without quotes around the number.
void AppendNumber(std::string& text, const char* key, int64_t value) {
  text += key;
  text += std::to_string(value);
}

// Writes the bare JSON words, since std::to_string would turn a bool into 1 or 0.
void AppendBool(std::string& text, const char* key, bool value) {
  text += key;
  text += value ? "true" : "false";
}

}  // namespace

// The first key opens the object and each later one begins with a comma, so a member added or
// moved must keep that pattern.
std::string BuildStatsReport(const RunStats& stats, int64_t elapsed_us) {
  std::string text;
  text.reserve(320);
  AppendBool(text, "{\"warm\":", stats.warm);
  AppendBool(text, ",\"decoder_warm\":", stats.decoder_warm);
  AppendNumber(text, ",\"generation\":", stats.generation);
  AppendNumber(text, ",\"elapsed_us\":", elapsed_us);
  AppendNumber(text, ",\"open_us\":", stats.open_us);
  AppendNumber(text, ",\"seek_us\":", stats.seek_us);
  AppendNumber(text, ",\"packet_us\":", stats.packet_us);
  AppendNumber(text, ",\"decode_us\":", stats.decode_us);
  AppendNumber(text, ",\"image_us\":", stats.image_us);
  AppendNumber(text, ",\"io_us\":", stats.io_us);
  AppendNumber(text, ",\"io_bytes\":", stats.io_bytes);
  AppendNumber(text, ",\"io_reads\":", stats.io_reads);
  AppendNumber(text, ",\"index_entries\":", stats.index_entries);
  AppendNumber(text, ",\"actual_ms\":", stats.actual_ms);
  AppendNumber(text, ",\"candidates\":", stats.candidates);
  // Both words go between the quotes unescaped, so they must hold no quote, backslash or control
  // character.
  text += ",\"phase\":\"";
  text += stats.phase;
  text += "\",\"failure\":\"";
  text += stats.failure;
  text += "\"}\n";
  return text;
}

}  // namespace preview
