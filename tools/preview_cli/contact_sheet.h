// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The contact sheet: one self-contained HTML page (pictures embedded as data
// URIs, styles inline, nothing fetched) showing every preview with its requested
// and shown time and its run statistics.

#include <string>
#include <vector>

#include "tools/preview_cli/media_probe.h"
#include "tools/preview_cli/preview_record.h"

namespace previewcli {

struct SheetHeading {
  std::string video_name;  // file name of the video
  MediaInfo media;
  int protocol = 2;
};

std::string ContactSheetHtml(const SheetHeading& heading,
                             const std::vector<PreviewRecord>& records);

// Writes the page to path; throws std::runtime_error when it cannot.
void WriteContactSheet(const std::string& path, const SheetHeading& heading,
                       const std::vector<PreviewRecord>& records);

}  // namespace previewcli
