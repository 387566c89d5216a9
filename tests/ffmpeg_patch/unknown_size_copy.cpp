// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ffmpeg_patch/unknown_size_copy.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "tests/ffmpeg_patch/ebml_layout.h"

namespace preview::test {
namespace {

// Rewrites the size field of an element with a 4-byte ID as the reserved
// all-ones value of the same width.
bool MarkUnknownSize(std::vector<char>& bytes, const EbmlElement& element) {
  // The size field fills the gap between the ID and the payload: an element at 100 with its
  // payload at 108 has a size field 4 bytes wide, starting at 104.
  const int64_t from = element.begin + 4;
  const int64_t width = element.payload_begin - from;
  // Also catches a source that could not be read, since its buffer is then empty.
  if (width < 1 || width > 8 || element.payload_begin > static_cast<int64_t>(bytes.size()))
    return false;
  // The first set bit of the leading byte encodes the width, so the shift must keep it in place:
  // width 4 gives 1F FF FF FF, width 1 just FF.
  bytes[from] = static_cast<char>(0xFF >> (width - 1));
  for (int64_t i = 1; i < width; ++i) bytes[from + i] = static_cast<char>(0xFF);
  return true;
}

}  // namespace

bool CopyWithUnknownSizeAttachments(const std::string& source, const std::string& target) {
  const auto segment = SegmentOf(source);
  const auto children = SegmentChildren(source);
  const auto attachments = FindChild(children, kMatroskaAttachmentsId);
  const auto cluster = FindChild(children, kMatroskaClusterId);
  if (!segment || !attachments || !cluster || cluster->begin < attachments->begin) return false;

  std::ifstream in(source, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Overwriting in place keeps the attachments' offsets valid after the Segment is marked. Both
  // edits come before the target is opened, so a refusal leaves an existing target untouched.
  if (!MarkUnknownSize(bytes, *segment) || !MarkUnknownSize(bytes, *attachments)) return false;

  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace preview::test
