// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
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

// Longest URL the router accepts, and the longest the legacy handler accepts.
inline constexpr size_t kMaxRouterUrl = 264;
inline constexpr size_t kMaxLegacyUrl = 256;

// Limits of the command components.
inline constexpr int64_t kMaxPort = 65535;
inline constexpr int64_t kMinPort = 1024;
inline constexpr int64_t kMaxTimeMs = 604800000;
inline constexpr int64_t kMaxNumber = 999999999999;
inline constexpr int64_t kMinSize = 16;

}  // namespace preview
