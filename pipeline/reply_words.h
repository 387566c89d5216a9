// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The reply words: every command outcome is one of these, never an error. The
// engines store a run's outcome as one of them; the command handlers answer
// them (protocol/replies.h holds the rest of the command vocabulary).

#include <string_view>

namespace preview {

namespace reply {
inline constexpr std::string_view kInvalid = "invalid\n";
inline constexpr std::string_view kMissing = "missing\n";
inline constexpr std::string_view kBusy = "busy\n";
inline constexpr std::string_view kAccepted = "accepted\n";
inline constexpr std::string_view kPending = "pending\n";
inline constexpr std::string_view kCancelled = "cancelled\n";
inline constexpr std::string_view kReleased = "released\n";
inline constexpr std::string_view kRetained = "retained\n";
inline constexpr std::string_view kClosing = "closing\n";
inline constexpr std::string_view kFailed = "failed\n";
inline constexpr std::string_view kTimeout = "timeout\n";
inline constexpr std::string_view kPrepared = "prepared\n";
}  // namespace reply

}  // namespace preview
