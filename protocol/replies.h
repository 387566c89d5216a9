// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pipeline/reply_words.h"

namespace preview {

// The scheme of every command. cmake/AddonManifest.cmake reads this line for
// the manifest's protocols: keep it on one line.
inline constexpr std::string_view kSchemePrefix = "velmorinpreviewqueltaarch64://";
inline constexpr std::string_view kSessionPrefix = "session/";
inline constexpr std::string_view kCapabilitiesCommand = "capabilities/";

inline constexpr std::string_view kLegacyCapabilities =
    "{\"protocol\":1,\"session_protocol\":2,\"codecs\":[\"h264\",\"hevc\"],\"max_width\":384,"
    "\"max_height\":216,\"experimental\":true}\n";
inline constexpr std::string_view kSessionCapabilities =
    "{\"protocol\":2,\"persistent\":true,\"indexed_io\":true,\"prepare\":true,"
    "\"index_lease\":true,\"experimental\":true}\n";

// Longest URL the router accepts, and the longest command text (what follows
// the scheme and "session/") it hands to an engine of either protocol: 226.
inline constexpr size_t kMaxRouterUrl = 264;
inline constexpr size_t kMaxCommandText =
    kMaxRouterUrl - kSchemePrefix.size() - kSessionPrefix.size();

}  // namespace preview
