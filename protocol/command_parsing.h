// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

// Splits on every "/"; empty components count ("" gives one empty component,
// a trailing "/" a trailing empty one).
std::vector<std::string> SplitComponents(std::string_view text);

// Exactly 32 characters, each "0"-"9" or "a"-"f".
bool IsToken32(std::string_view text);

// 1 to 12 ASCII digits (leading zeros allowed) whose value is at most bound.
bool ParseBoundedNumber(std::string_view text, int64_t bound, int64_t* value);

// "http://127.0.0.1:" + port (decimal, no leading zeros) + "/" + resource: the
// client's loopback media server.
std::string LoopbackUrl(int64_t port, std::string_view resource);

}  // namespace preview
