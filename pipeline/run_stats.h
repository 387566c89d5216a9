// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

namespace preview {

// Phase words, in the order a run meets them.
namespace phase {
inline constexpr const char* kOpen = "open";
inline constexpr const char* kIndex = "index";
inline constexpr const char* kSeek = "seek";
inline constexpr const char* kPacket = "packet";
inline constexpr const char* kDecode = "decode";
inline constexpr const char* kImage = "image";
}  // namespace phase

// Failure words.
namespace failure {
inline constexpr const char* kNone = "none";
inline constexpr const char* kRange = "range";
inline constexpr const char* kReadLimit = "read_limit";
inline constexpr const char* kDecode = "decode";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kTimeout = "timeout";
}  // namespace failure

// Measurements of one run. The session engine reports them; the steps both
// protocols share take a null RunStats* in a legacy run, which measures
// nothing. phase and failure point at the constant words above and never own
// text.
struct RunStats {
  bool warm = false;
  bool decoder_warm = false;
  int64_t open_us = 0;
  int64_t seek_us = 0;
  int64_t packet_us = 0;
  int64_t decode_us = 0;
  int64_t image_us = 0;
  int64_t io_us = 0;
  int64_t io_bytes = 0;
  int64_t io_reads = 0;
  int64_t index_entries = 0;
  int64_t generation = 0;
  int64_t actual_ms = -1;
  int32_t candidates = 0;
  const char* phase = phase::kOpen;
  const char* failure = failure::kNone;
};

// Scope timer: adds the elapsed steady-clock microseconds (truncated) to its
// field when the scope ends, also when an error passes through. A null field
// (a legacy run, which keeps no statistics) times nothing.
class PhaseTimer {
 public:
  explicit PhaseTimer(int64_t* field);
  ~PhaseTimer();
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  int64_t* field_;
  int64_t start_ns_;
};

}  // namespace preview
