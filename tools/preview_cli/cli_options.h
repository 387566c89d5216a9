// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The command line of velmorin-preview.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace previewcli {

struct CliOptions {
  std::string file;               // the video; "" with no argument at all
  std::vector<int64_t> times_ms;  // -t, in order
  int count = 0;                  // -n; 0 when not given
  std::string out_dir;            // -o; "" = out/<file stem>-preview
  int protocol = 2;               // --protocol
  bool prepare = false;           // --prepare
  bool lease = false;             // --lease
  bool contact_sheet = false;     // --contact-sheet
  std::string addon_path;         // --addon; "" = the built add-on
  std::string server_url;         // --server-url; "" = serve the file ourselves
  std::string report_path;        // --report
  bool json = false;              // --json: also print the add-on's statistics lines
  bool help = false;              // -h, --help
  bool embedded_default = false;  // no argument at all: the bundled sample
};

// Parses the arguments after the program name. Throws std::invalid_argument with
// a one-line message on a usage error.
CliOptions ParseCliOptions(const std::vector<std::string>& args);

// "12.5s", "12.5", "4000ms", "1:02", "1:02:03.5" -> milliseconds (truncated);
// nullopt when the text is not a time.
std::optional<int64_t> ParseTimeMs(const std::string& text);

// 62500 -> "1:02.500"; 3723000 -> "1:02:03.000".
std::string FormatTimeMs(int64_t ms);

std::string UsageText();

}  // namespace previewcli
