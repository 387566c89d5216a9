// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

#include "session_engine/media_objects.h"
#include "session_engine/run_control.h"

namespace preview {

// Makes media.format for opening a preview input, as both protocols do: the
// run's interrupt check, the given byte source (custom I/O) when there is one,
// fast seeking and attachment skipping for Matroska, and a small probe (1 MiB,
// one second). The caller adds its own open options to media.open_options
// afterwards. Raises "decode" when the context cannot be allocated.
void PrepareInputFormat(MediaObjects& media, RunControl* control, const std::string& container,
                        AVIOContext* custom_io);

}  // namespace preview
