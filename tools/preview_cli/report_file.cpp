// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/report_file.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tools/preview_cli/run_summary.h"

namespace previewcli {

namespace {

// Turns the records of a tool run into one JSON document and writes it to disk. The prepare run
// and the previews go through the same conversion, so scripts read one shape for both. Success is
// judged by an empty error text, and an empty reply word is written as "preview". Statistics are
// parsed again from the add-on's own line, which keeps fields that RunStatsView does not hold.
nlohmann::json RecordJson(const PreviewRecord& record) {
  nlohmann::json item = {
      {"index", record.index},
      {"requested_ms", record.requested_ms},
      {"ok", record.error.empty()},
      {"actual_ms", record.run.actual_ms},
      {"file", record.file_name},
      {"reply", record.run.word.empty() ? "preview" : record.run.word},
      {"error", record.error},
      {"wall_us", WallMicros(record)},
      {"started_ns", record.run.started_ns},
      {"finished_ns", record.run.finished_ns},
      {"served_bytes", record.served_bytes},
      {"served_requests", record.served_requests},
      {"lease", record.lease_reply},
      {"jpeg_bytes", record.run.jpeg.size()},
  };
  item["stats"] = record.run.stats_line.empty()
                      ? nlohmann::json()
                      : nlohmann::json::parse(record.run.stats_line, nullptr, false);
  return item;
}

}  // namespace

void WriteReport(const std::string& path, const std::string& video_path,
                 const SheetHeading& heading, const std::optional<PreviewRecord>& prepare,
                 const std::vector<PreviewRecord>& records) {
  nlohmann::json doc = {
      {"video", video_path},
      {"container", heading.media.container},
      {"size", heading.media.size},
      {"duration_ms", heading.media.duration_ms},
      {"video_codec", heading.media.video_codec},
      {"protocol", heading.protocol},
  };
  // Stays present as null when no prepare was made.
  doc["prepare"] = prepare ? RecordJson(*prepare) : nlohmann::json();
  // Set explicitly so that a run without records gives [] and not null.
  doc["previews"] = nlohmann::json::array();
  for (const PreviewRecord& record : records) doc["previews"].push_back(RecordJson(record));
  std::ofstream out(path, std::ios::trunc);
  out << doc.dump(1) << "\n";
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the check
  // below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace previewcli
