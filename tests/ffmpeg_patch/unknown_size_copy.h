// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace preview::test {

// Copies a Matroska file whose Attachments element lies before the first
// Cluster to target, with the size fields of the Segment and of the
// Attachments element set to "unknown" (all ones, same width). Nothing moves:
// a demuxer that accepts unknown-size master elements still reads every
// attachment. Returns false if the file has no such element or cannot be
// written.
bool CopyWithUnknownSizeAttachments(const std::string& source, const std::string& target);

}  // namespace preview::test
