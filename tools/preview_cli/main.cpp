// SPDX-License-Identifier: GPL-2.0-or-later
// velmorin-preview: makes JPEG previews of a local video through the built
// add-on, driving it the way Kodi and its client do. See --help.

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/preview_cli/cli_options.h"
#include "tools/preview_cli/tool_run.h"

int main(int argc, char** argv) {
  using previewcli::CliOptions;
  CliOptions options;
  try {
    options = previewcli::ParseCliOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "velmorin-preview: " << e.what() << std::endl;
    return 2;
  }
  if (options.help) {
    std::cout << previewcli::UsageText();
    return 0;
  }
  if (options.embedded_default) {
    // No argument at all: the bundled sample, 8 previews and a contact sheet.
    options.file = VELMORIN_SAMPLE_VIDEO;
    options.count = 8;
    options.contact_sheet = true;
    options.out_dir = "out/sample-preview";
    std::cerr << "velmorin-preview: no arguments: making " << options.count
              << " previews of the bundled sample " << options.file << " (see --help)" << std::endl;
  }
  if (options.addon_path.empty()) options.addon_path = VELMORIN_DEFAULT_ADDON;
  try {
    const int status = previewcli::RunTool(options);
    return status;
  } catch (const std::exception& e) {
    std::cerr << "velmorin-preview: error: " << e.what() << std::endl;
    return 1;
  }
}
