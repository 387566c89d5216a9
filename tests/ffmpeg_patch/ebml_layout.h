// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace preview::test {

constexpr uint32_t kMatroskaAttachmentsId = 0x1941A469;
constexpr uint32_t kMatroskaClusterId = 0x1F43B675;

// Where one element of a Matroska file lies: [begin, payload_begin) holds its
// ID and size, [payload_begin, end) its payload. end is -1 for an element of
// unknown size.
struct EbmlElement {
  uint32_t id = 0;
  int64_t begin = 0;
  int64_t payload_begin = 0;
  int64_t end = 0;

  bool unknown_size() const { return end < 0; }
  int64_t payload_size() const { return end - payload_begin; }
};

// The file's Segment element (the first element after the EBML header).
std::optional<EbmlElement> SegmentOf(const std::string& path);

// The top-level children of the file's Segment, in file order. The walk stops
// after the first child of unknown size, since the next child's position is
// then unknown. Empty if the file cannot be read or is not Matroska.
std::vector<EbmlElement> SegmentChildren(const std::string& path);

// The element IDs that the SeekHead elements among the Segment's children list.
std::vector<uint32_t> SeekHeadIds(const std::string& path);

// The first child with this ID, if any.
std::optional<EbmlElement> FindChild(const std::vector<EbmlElement>& children, uint32_t id);

}  // namespace preview::test
