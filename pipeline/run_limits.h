// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The limits one run keeps, whichever engine runs it. The engines and the
// steps below them refer to these; none writes the numbers again.

#include <cstdint>

namespace preview {

// Time a run that makes one preview picture may take from its start: a
// session start run and a legacy run alike (steady clock, ns).
inline constexpr int64_t kPictureRunLimitNs = 5000000000;

// Bytes one run may take in (8 MiB): the bytes a session run's reader
// receives, and the packet bytes the packet loop reads in any run.
inline constexpr int64_t kMaxRunBytes = 8388608;

}  // namespace preview
