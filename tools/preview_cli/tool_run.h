// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// One run of the tool: probe the video, serve it, load the add-on, make the
// previews, write the pictures, the contact sheet and the report.

#include "tools/preview_cli/cli_options.h"

namespace previewcli {

// Returns the exit status: 0 when every preview was made, 1 when one failed.
// Throws std::runtime_error with a one-line message when the run cannot go on
// (missing file, unsupported container, time past the end, add-on not loadable).
int RunTool(const CliOptions& options);

}  // namespace previewcli
