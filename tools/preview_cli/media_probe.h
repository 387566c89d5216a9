// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the tool needs to know about a local video before asking the add-on for
// previews: its container (from the file's first bytes), size, duration and the
// codec of its video stream.

#include <cstdint>
#include <string>

namespace previewcli {

struct MediaInfo {
  std::string container;    // "matroska" or "mov", the add-on's container words
  int64_t size = 0;         // bytes
  int64_t duration_ms = 0;  // 0 when the file does not say
  std::string video_codec;  // FFmpeg's codec name, e.g. "h264", "hevc", "vp9"; "" without video
  int width = 0;
  int height = 0;
};

// "matroska" for the EBML magic 1A 45 DF A3, "mov" for an ISO/QuickTime file
// (an "ftyp", "moov", "mdat", "free", "skip" or "wide" box first), "" otherwise.
std::string SniffContainer(const std::string& head);

// Reads the container header of the file with FFmpeg's demuxer for its sniffed
// container. Throws std::runtime_error with a one-line message when the file
// cannot be read, is not of a supported container, or its header is broken.
MediaInfo ProbeMedia(const std::string& path);

}  // namespace previewcli
