// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/run_summary.h"

#include <cstdio>

#include "tools/preview_cli/cli_options.h"

namespace previewcli {

// Builds the texts for a preview record from small formatters for bytes, counts and times, which
// the longer lines combine. Parts whose data is absent are left out: no statistics gives an empty
// text, and a negative request count drops the served part. The functions only read the record and
// share no state.
std::string WarmthText(const PreviewRecord& record) {
  if (!record.run.stats) return "";
  if (!record.run.stats->warm) return "cold";
  return record.run.stats->decoder_warm ? "warm+decoder" : "warm";
}

// The unit changes at exact powers of 1024: 1023 gives "1023 B", 1024 gives "1.0 KiB" and 1048576
// gives "1.00 MiB".
std::string FormatBytes(int64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof(text), "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof(text), "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof(text), "%.2f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

std::string CountText(int64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string FormatMicros(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f ms", static_cast<double>(us) / 1000.0);
  return text;
}

// Nanoseconds are divided as integers, so a part below one microsecond is dropped: 1999 ns gives
// 1.
int64_t WallMicros(const PreviewRecord& record) {
  return (record.run.finished_ns - record.run.started_ns) / 1000;
}

std::string SummaryLine(const PreviewRecord& record, int total) {
  std::string line = "preview " + std::to_string(record.index) + "/" + std::to_string(total) +
                     " at " + FormatTimeMs(record.requested_ms) + ": ";
  // The error text decides between success and failure here, so the caller must set it before
  // asking for the line.
  if (record.error.empty()) {
    line += "shown " + FormatTimeMs(record.run.actual_ms) + ", ";
  } else {
    line += "FAILED (" + record.error + "), ";
  }
  const std::string warmth = WarmthText(record);
  if (!warmth.empty()) line += warmth + ", ";
  line += FormatMicros(WallMicros(record));
  // The add-on's own elapsed time stands beside the wall time, so the difference shows the cost of
  // commands and polling.
  if (record.run.stats) line += " (add-on " + FormatMicros(record.run.stats->elapsed_us) + ")";
  // Zero requests are still printed, since a run may be answered without reading the file; only -1
  // means not counted.
  if (record.served_requests >= 0) {
    line += ", served " + FormatBytes(record.served_bytes) + " in " +
            CountText(record.served_requests, "request");
  }
  if (!record.lease_reply.empty()) line += ", lease " + record.lease_reply;
  if (!record.file_name.empty()) line += " -> " + record.file_name;
  return line;
}

// The io figures follow a semicolon, set apart from the list of steps before them.
std::string BreakdownText(const PreviewRecord& record) {
  if (!record.run.stats) return "";
  const RunStatsView& s = *record.run.stats;
  return "open " + FormatMicros(s.open_us) + ", seek " + FormatMicros(s.seek_us) + ", packets " +
         FormatMicros(s.packet_us) + ", decode " + FormatMicros(s.decode_us) + ", picture " +
         FormatMicros(s.image_us) + "; io " + FormatMicros(s.io_us) + " for " +
         FormatBytes(s.io_bytes) + " in " + CountText(s.io_reads, "read");
}

}  // namespace previewcli
