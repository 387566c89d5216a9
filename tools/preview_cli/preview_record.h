// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// One preview as the tool made it: what was asked, what the add-on answered,
// what the file server sent for it.

#include <cstdint>
#include <string>

#include "tools/preview_cli/preview_driver.h"

namespace previewcli {

struct PreviewRecord {
  int index = 0;  // 1-based, in the order the previews were made
  int64_t requested_ms = 0;
  std::string file_name;  // the JPEG written, relative to the output folder; "" when none
  RunOutcome run;
  // Counted by the tool's own file server over the run; -1 with --server-url.
  int64_t served_bytes = -1;
  int64_t served_requests = -1;
  std::string lease_reply;  // --lease: the reply to the lease sent before this preview
  std::string error;        // why the preview failed, one line; "" when it was made
};

}  // namespace previewcli
