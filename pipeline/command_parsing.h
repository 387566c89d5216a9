// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

// The grammar of a command's components, the same in both protocols: each
// engine splits the command text it is given and checks its fields with these.

// Limits of the command components.
inline constexpr int64_t kMaxPort = 65535;
inline constexpr int64_t kMinPort = 1024;
inline constexpr int64_t kMaxTimeMs = 604800000;
inline constexpr int64_t kMaxNumber = 999999999999;
inline constexpr int64_t kMinSize = 16;

// Splits on every "/"; empty components count ("" gives one empty component,
// a trailing "/" a trailing empty one).
std::vector<std::string> SplitComponents(std::string_view text);

// Exactly 32 characters, each "0"-"9" or "a"-"f".
bool IsToken32(std::string_view text);

// 1 to 12 ASCII digits (leading zeros allowed) whose value is at most bound.
bool ParseBoundedNumber(std::string_view text, int64_t bound, int64_t* value);

// The components both protocols' start commands share, checked.
struct StartFields {
  int64_t port = 0;            // 1024..65535
  std::string_view resource;   // 32 lowercase hex characters
  std::string_view container;  // "matroska" or "mov"
  int64_t time_ms = 0;         // 0..604800000
};

// The four start checks of both protocols, in their order: port, resource,
// container, time. False as soon as one fails; out is then unspecified.
bool ParseStartFields(std::string_view port, std::string_view resource, std::string_view container,
                      std::string_view time, StartFields* out);

// "http://127.0.0.1:" + port (decimal, no leading zeros) + "/" + resource: the
// client's loopback media server.
std::string LoopbackUrl(int64_t port, std::string_view resource);

}  // namespace preview
