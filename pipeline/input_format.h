// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

#include "pipeline/media_objects.h"
#include "pipeline/run_control.h"

namespace preview {

// Makes media.format and media.open_options for opening a preview input, as
// both protocols do: the run's interrupt check, the given byte source (custom
// I/O) when there is one, fast seeking and attachment skipping for Matroska, a
// small probe (1 MiB, one second), only http and tcp, at most 8 streams and no
// references to other files. The caller adds the options of its own byte
// source afterwards. Raises DecodeError when the context cannot be allocated.
void PrepareInputFormat(MediaObjects& media, RunControl* control, const std::string& container,
                        AVIOContext* custom_io);

}  // namespace preview
