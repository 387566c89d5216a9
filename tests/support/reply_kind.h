// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Classifies a reply of the add-on by its form alone: one of the reply words, a
// capability document, a statistics line or a preview result. Header-only so
// that the fuzz build (clang, no test libraries) can use it too.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "pipeline/preview_result.h"
#include "protocol/replies.h"

namespace testsupport {

enum class ReplyKind { kWord, kCapabilities, kStats, kPreview, kUnknown };

inline constexpr std::string_view kReplyWords[] = {
    "invalid\n",  "missing\n",  "busy\n",    "accepted\n", "pending\n", "cancelled\n",
    "released\n", "retained\n", "closing\n", "failed\n",   "timeout\n", "prepared\n"};

namespace detail {

// Consumes an optional "-" and 1 to 19 digits without leading zeros.
inline bool TakeInteger(std::string_view& text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t digits = i - first;
  if (digits == 0 || digits > 19 || (digits > 1 && text[first] == '0')) return false;
  text.remove_prefix(i);
  return true;
}

inline bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

inline bool TakeOneOf(std::string_view& text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (TakeLiteral(text, word)) return true;
  }
  return false;
}

}  // namespace detail

// The statistics line: its 17 members in their order, each value of its type,
// the phase and failure words from their lists, no spaces, "\n" at the end.
inline bool IsStatsLine(std::string_view text) {
  using detail::TakeInteger;
  using detail::TakeLiteral;
  using detail::TakeOneOf;
  if (!TakeLiteral(text, "{\"warm\":") || !TakeOneOf(text, {"true", "false"})) return false;
  if (!TakeLiteral(text, ",\"decoder_warm\":") || !TakeOneOf(text, {"true", "false"})) {
    return false;
  }
  for (const std::string_view key :
       {"generation", "elapsed_us", "open_us", "seek_us", "packet_us", "decode_us", "image_us",
        "io_us", "io_bytes", "io_reads", "index_entries", "actual_ms", "candidates"}) {
    if (!TakeLiteral(text, ",\"") || !TakeLiteral(text, key) || !TakeLiteral(text, "\":") ||
        !TakeInteger(text)) {
      return false;
    }
  }
  if (!TakeLiteral(text, ",\"phase\":\"") ||
      !TakeOneOf(text, {"open\"", "index\"", "seek\"", "packet\"", "decode\"", "image\""})) {
    return false;
  }
  if (!TakeLiteral(text, ",\"failure\":\"") ||
      !TakeOneOf(text,
                 {"none\"", "range\"", "read_limit\"", "decode\"", "cancelled\"", "timeout\""})) {
    return false;
  }
  return text == "}\n";
}

// A preview result whose picture begins and ends like a JPEG.
inline bool IsPreviewResult(std::string_view text) {
  const std::optional<preview::PreviewResult> parsed = preview::ParsePreviewResult(text);
  if (!parsed) return false;
  const std::string_view jpeg = parsed->jpeg;
  return jpeg.size() >= 4 && jpeg.substr(0, 2) == "\xff\xd8" &&
         jpeg.substr(jpeg.size() - 2) == "\xff\xd9";
}

inline ReplyKind ClassifyReply(std::string_view reply) {
  for (const std::string_view word : kReplyWords) {
    if (reply == word) return ReplyKind::kWord;
  }
  if (reply == preview::kLegacyCapabilities || reply == preview::kSessionCapabilities) {
    return ReplyKind::kCapabilities;
  }
  if (IsStatsLine(reply)) return ReplyKind::kStats;
  if (IsPreviewResult(reply)) return ReplyKind::kPreview;
  return ReplyKind::kUnknown;
}

}  // namespace testsupport
