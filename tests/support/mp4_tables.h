// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A box of an MP4 file: its four-character type and byte range [begin, end).
struct Mp4Box {
  std::string type;
  int64_t begin = 0;
  int64_t end = 0;
  int64_t size() const { return end - begin; }
};

// One trak of the moov: its handler type ("vide", "soun", ...) and the
// children of its sample table box (stsd, stts, ctts, stsc, stsz, stco, ...).
struct Mp4Track {
  std::string handler;
  std::vector<Mp4Box> tables;
  // Bytes of all children of the sample table box but the sample description.
  int64_t SampleTableBytes() const;
};

struct Mp4Layout {
  Mp4Box moov;
  std::vector<Mp4Track> tracks;     // in file order
  int64_t VideoTableBytes() const;  // SampleTableBytes of the "vide" tracks
  // Bytes (box included) of the first "vide" track's table of this type
  // ("stsc", ...); 0 when it has none.
  int64_t VideoTableSize(const std::string& type) const;
};

// Reads the top-level boxes and the moov's tracks of a local MP4 file.
// Nothing when the file cannot be read or has no single, well-formed moov.
std::optional<Mp4Layout> ReadMp4Layout(const std::string& path);

}  // namespace testsupport
