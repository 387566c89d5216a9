// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The form of a preview result: "VLP1\n", the shown time in milliseconds
// (decimal, no sign, no leading zeros), "\n", then the JPEG. The picture step
// writes it with StampPreviewResult; the add-on's clients here (the preview
// tool, the tests) read it with ParsePreviewResult. Header-only, so that every
// build can use it.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace preview {

inline constexpr std::string_view kPreviewResultMagic = "VLP1\n";

struct PreviewResult {
  int64_t shown_ms = 0;
  std::string_view jpeg;  // the rest of the reply, not checked; views the parsed text
};

// The last job of the picture step: the result of a picture shown at shown_ms
// (not negative), a copy of jpeg behind the two header lines.
inline std::string StampPreviewResult(int64_t shown_ms, std::string_view jpeg) {
  std::string result(kPreviewResultMagic);
  result += std::to_string(shown_ms);
  result += '\n';
  result.append(jpeg);
  return result;
}

// The stamp and the picture of a preview result; nullopt when the text is not
// one (another word, a sign, a leading zero, no digit, a time beyond int64).
inline std::optional<PreviewResult> ParsePreviewResult(std::string_view reply) {
  if (reply.substr(0, kPreviewResultMagic.size()) != kPreviewResultMagic) return std::nullopt;
  reply.remove_prefix(kPreviewResultMagic.size());
  const size_t line_end = reply.find('\n');
  if (line_end == std::string_view::npos || line_end == 0) return std::nullopt;
  if (line_end > 1 && reply[0] == '0') return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t ms = 0;
  for (size_t i = 0; i < line_end; ++i) {
    const char c = reply[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (ms > (kMax - digit) / 10) return std::nullopt;
    ms = ms * 10 + digit;
  }
  return PreviewResult{ms, reply.substr(line_end + 1)};
}

}  // namespace preview
