// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// --report: a JSON document describing every run the tool made (times on the
// steady clock, statistics, bytes served), for scripts and benchmarks.

#include <optional>
#include <string>
#include <vector>

#include "tools/preview_cli/contact_sheet.h"
#include "tools/preview_cli/preview_record.h"

namespace previewcli {

// Throws std::runtime_error when the file cannot be written.
void WriteReport(const std::string& path, const std::string& video_path,
                 const SheetHeading& heading, const std::optional<PreviewRecord>& prepare,
                 const std::vector<PreviewRecord>& records);

}  // namespace previewcli
