// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

namespace preview {

// One opened command URL: the complete reply, fixed at open, read sequentially.
struct ResponseFile {
  std::string reply;      // may hold NUL bytes
  uint64_t position = 0;  // never exceeds reply.size()
};

}  // namespace preview
