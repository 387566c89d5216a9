// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

namespace preview {

// One accepted session start or prepare.
struct PreviewRequest {
  std::string token;        // 32 lowercase hex characters
  std::string resource_id;  // 32 lowercase hex characters
  std::string container;    // "matroska" or "mov"
  std::string url;          // "http://127.0.0.1:" + port + "/" + resource_id
  int64_t time_ms = 0;      // 0..604800000
  int64_t size = 0;         // bytes, 16..999999999999
  bool prepare = false;     // open and index only, longer time budget
};

}  // namespace preview
