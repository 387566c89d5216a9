// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ffmpeg_patch/ebml_layout.h"

#include <fstream>

namespace preview::test {
namespace {

// An EBML variable-size integer read from the file. For IDs the length marker
// is kept; for sizes it is removed and the all-ones value means "unknown".
struct VarInt {
  uint64_t value = 0;
  int width = 0;
  bool all_ones = false;
};

// The leading zero bits of the first byte give the width. The bytes 0x40 0x02 have width 2: as a
// size the marker is masked off and the value is 2, as an ID it stays and the value is 0x4002.
std::optional<VarInt> ReadVarInt(std::ifstream& in, int64_t offset, bool keep_marker) {
  // An earlier read that hit the end of the file leaves the stream failed, and seekg would then do
  // nothing.
  in.clear();
  in.seekg(offset);
  const int first = in.get();
  // Covers the end of the file (negative) and a zero byte, which has no marker bit and would keep
  // the loop below from ending.
  if (first <= 0) return std::nullopt;
  VarInt number;
  int mask = 0x80;
  number.width = 1;
  while (!(first & mask)) {
    mask >>= 1;
    ++number.width;
  }
  number.value = static_cast<uint64_t>(keep_marker ? first : first & (mask - 1));
  // A first byte of 0xFF gives 0x7F on both sides, so a one-byte size of 0xFF is unknown. For
  // wider numbers each following byte must be 0xFF too.
  number.all_ones = (first & (mask - 1)) == mask - 1;
  for (int i = 1; i < number.width; ++i) {
    const int byte = in.get();
    if (byte < 0) return std::nullopt;
    number.value = (number.value << 8) | static_cast<uint64_t>(byte);
    number.all_ones = number.all_ones && byte == 0xFF;
  }
  return number;
}

std::optional<EbmlElement> ReadElement(std::ifstream& in, int64_t offset) {
  const auto id = ReadVarInt(in, offset, true);
  // At most four bytes, so that the ID fits the 32-bit field.
  if (!id || id->width > 4) return std::nullopt;
  const auto size = ReadVarInt(in, offset + id->width, false);
  if (!size) return std::nullopt;
  EbmlElement element;
  element.id = static_cast<uint32_t>(id->value);
  element.begin = offset;
  element.payload_begin = offset + id->width + size->width;
  // With offset 100, a 4-byte ID, a 2-byte size field and a size of 50, the payload begins at 106
  // and the element ends at 156.
  element.end = size->all_ones ? -1 : element.payload_begin + static_cast<int64_t>(size->value);
  return element;
}

// The children of [begin, end) in file order, up to the first of unknown size.
std::vector<EbmlElement> ChildrenIn(std::ifstream& in, int64_t begin, int64_t end) {
  std::vector<EbmlElement> children;
  // An element takes at least two bytes, so offset grows on each pass. An unreadable child ends
  // the walk and keeps those found before it.
  for (int64_t offset = begin; offset < end;) {
    const auto child = ReadElement(in, offset);
    if (!child) break;
    children.push_back(*child);
    if (child->unknown_size()) break;
    offset = child->end;
  }
  return children;
}

std::optional<EbmlElement> Segment(std::ifstream& in) {
  constexpr uint32_t kEbmlHeaderId = 0x1A45DFA3;
  constexpr uint32_t kSegmentId = 0x18538067;
  const auto header = ReadElement(in, 0);
  if (!header || header->id != kEbmlHeaderId || header->unknown_size()) return std::nullopt;
  const auto segment = ReadElement(in, header->end);
  if (!segment || segment->id != kSegmentId) return std::nullopt;
  // An unknown size is replaced by the end of the file, so that callers can walk the children with
  // a real bound.
  if (segment->unknown_size()) {
    in.clear();
    in.seekg(0, std::ios::end);
    EbmlElement to_end = *segment;
    to_end.end = in.tellg();
    return to_end;
  }
  return segment;
}

}  // namespace

std::optional<EbmlElement> SegmentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const auto header = ReadElement(in, 0);
  if (!header || header->unknown_size()) return std::nullopt;
  // Returned as stored: an unknown size stays -1 here, whereas Segment() puts the end of the file
  // in its place.
  return ReadElement(in, header->end);
}

std::vector<EbmlElement> SegmentChildren(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const auto segment = Segment(in);
  if (!segment) return {};
  return ChildrenIn(in, segment->payload_begin, segment->end);
}

std::vector<uint32_t> SeekHeadIds(const std::string& path) {
  constexpr uint32_t kSeekHeadId = 0x114D9B74;
  constexpr uint32_t kSeekId = 0x4DBB;
  constexpr uint32_t kSeekIdId = 0x53AB;
  std::vector<uint32_t> ids;
  std::ifstream in(path, std::ios::binary);
  const auto segment = Segment(in);
  if (!segment) return ids;
  for (const EbmlElement& head : ChildrenIn(in, segment->payload_begin, segment->end)) {
    if (head.id != kSeekHeadId || head.unknown_size()) continue;
    for (const EbmlElement& seek : ChildrenIn(in, head.payload_begin, head.end)) {
      if (seek.id != kSeekId || seek.unknown_size()) continue;
      for (const EbmlElement& field : ChildrenIn(in, seek.payload_begin, seek.end)) {
        // An unknown size is dropped here as well: its end of -1 makes payload_size() negative.
        // Four bytes are the most that id can hold.
        if (field.id != kSeekIdId || field.payload_size() < 1 || field.payload_size() > 4) continue;
        in.clear();
        in.seekg(field.payload_begin);
        // Joined high byte first with the marker kept, so the bytes 1F 43 B6 75 equal
        // kMatroskaClusterId.
        uint32_t id = 0;
        for (int64_t i = 0; i < field.payload_size(); ++i)
          id = (id << 8) | static_cast<uint32_t>(in.get() & 0xFF);
        ids.push_back(id);
      }
    }
  }
  return ids;
}

std::optional<EbmlElement> FindChild(const std::vector<EbmlElement>& children, uint32_t id) {
  for (const EbmlElement& child : children)
    if (child.id == id) return child;
  return std::nullopt;
}

}  // namespace preview::test
