// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/mp4_tables.h"

#include <array>
#include <fstream>

namespace testsupport {
namespace {

// Walks the box tree of an MP4 file to find each track's handler type and the byte ranges of its
// sample tables. ReadMp4Layout opens a BoxReader, lists the top level with Children and descends
// through moov, trak, mdia, minf and stbl with Inside. Only box headers and the handler type are
// read, so large media data is skipped by seeking. Positions are absolute file offsets, and a
// malformed level is passed up as an empty optional. The Mp4Track and Mp4Layout sums then work on
// the collected ranges alone.
class BoxReader {
 public:
  explicit BoxReader(const std::string& path) : file_(path, std::ios::binary) {
    file_.seekg(0, std::ios::end);
    // A file that cannot be opened keeps -1, which ReadMp4Layout tests before reading.
    size_ = file_ ? static_cast<int64_t>(file_.tellg()) : -1;
  }
  int64_t size() const { return size_; }

  // The boxes directly inside [begin, end); nothing when one is malformed.
  std::optional<std::vector<Mp4Box>> Children(int64_t begin, int64_t end) {
    std::vector<Mp4Box> boxes;
    for (int64_t pos = begin; pos < end;) {
      std::array<unsigned char, 16> h{};
      if (pos + 8 > end || !Read(pos, h.data(), 8)) return std::nullopt;
      uint64_t size = Big(h.data(), 4);
      int64_t header = 8;
      // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the header
      // 16 bytes long. A size of 0 means that the box runs to the end of the enclosing range.
      if (size == 1) {
        if (pos + 16 > end || !Read(pos + 8, h.data() + 8, 8)) return std::nullopt;
        size = Big(h.data() + 8, 8);
        header = 16;
      } else if (size == 0) {
        size = static_cast<uint64_t>(end - pos);
      }
      // A size of at least the header length makes pos advance each round, so the loop ends.
      // Comparing unsigned values before the cast also rejects sizes too large for int64_t.
      if (size < static_cast<uint64_t>(header) || size > static_cast<uint64_t>(end - pos))
        return std::nullopt;
      boxes.push_back({std::string(reinterpret_cast<const char*>(h.data() + 4), 4), pos,
                       pos + static_cast<int64_t>(size)});
      pos += static_cast<int64_t>(size);
    }
    return boxes;
  }
  // Children of a container box.
  std::optional<std::vector<Mp4Box>> Inside(const Mp4Box& box) {
    std::array<unsigned char, 4> h{};
    if (!Read(box.begin, h.data(), 4)) return std::nullopt;
    // Mp4Box does not store its header length, so the size field is read again to find where the
    // children start.
    const int64_t header = Big(h.data(), 4) == 1 ? 16 : 8;
    return Children(box.begin + header, box.end);
  }
  bool Read(int64_t pos, unsigned char* out, int64_t n) {
    // An earlier read past the end leaves error flags set, which would make the next read fail.
    file_.clear();
    file_.seekg(pos);
    file_.read(reinterpret_cast<char*>(out), n);
    return file_.gcount() == n;
  }

 private:
  static uint64_t Big(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  }
  std::ifstream file_;
  int64_t size_ = -1;
};

// The result points into boxes, so that vector must outlive it.
const Mp4Box* Find(const std::vector<Mp4Box>& boxes, const char* type) {
  for (const Mp4Box& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

}  // namespace

int64_t Mp4Track::SampleTableBytes() const {
  int64_t bytes = 0;
  for (const Mp4Box& box : tables) {
    if (box.type != "stsd") bytes += box.size();
  }
  return bytes;
}

int64_t Mp4Layout::VideoTableBytes() const {
  int64_t bytes = 0;
  for (const Mp4Track& track : tracks) {
    if (track.handler == "vide") bytes += track.SampleTableBytes();
  }
  return bytes;
}

int64_t Mp4Layout::VideoTableSize(const std::string& type) const {
  for (const Mp4Track& track : tracks) {
    // A video track without the wanted table is passed over, and a later one can still supply it.
    if (track.handler != "vide") continue;
    for (const Mp4Box& box : track.tables) {
      if (box.type == type) return box.size();
    }
  }
  return 0;
}

std::optional<Mp4Layout> ReadMp4Layout(const std::string& path) {
  BoxReader reader(path);
  if (reader.size() < 0) return std::nullopt;
  const auto top = reader.Children(0, reader.size());
  if (!top) return std::nullopt;
  const Mp4Box* moov = Find(*top, "moov");
  if (moov == nullptr) return std::nullopt;
  Mp4Layout layout{*moov, {}};
  const auto in_moov = reader.Inside(*moov);
  if (!in_moov) return std::nullopt;
  for (const Mp4Box& trak : *in_moov) {
    if (trak.type != "trak") continue;
    Mp4Track track;
    const auto in_trak = reader.Inside(trak);
    const Mp4Box* mdia = in_trak ? Find(*in_trak, "mdia") : nullptr;
    const auto in_mdia = mdia ? reader.Inside(*mdia) : std::nullopt;
    // A trak without a readable mdia fails the whole layout, whereas a missing hdlr or stbl only
    // leaves the handler or the tables empty.
    if (!in_mdia) return std::nullopt;
    if (const Mp4Box* hdlr = Find(*in_mdia, "hdlr")) {
      // version and flags, pre_defined, then the handler type
      std::array<unsigned char, 4> type{};
      // The offset 16 is an 8-byte box header plus two 4-byte fields.
      if (!reader.Read(hdlr->begin + 16, type.data(), 4)) return std::nullopt;
      track.handler.assign(reinterpret_cast<const char*>(type.data()), 4);
    }
    const Mp4Box* minf = Find(*in_mdia, "minf");
    const auto in_minf = minf ? reader.Inside(*minf) : std::nullopt;
    const Mp4Box* stbl = in_minf ? Find(*in_minf, "stbl") : nullptr;
    if (stbl != nullptr) {
      const auto tables = reader.Inside(*stbl);
      if (!tables) return std::nullopt;
      track.tables = *tables;
    }
    layout.tracks.push_back(std::move(track));
  }
  return layout;
}

}  // namespace testsupport
