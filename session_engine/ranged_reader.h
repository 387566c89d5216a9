// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

#include "pipeline/run_control.h"
#include "pipeline/run_error.h"
#include "pipeline/run_limits.h"
#include "pipeline/run_stats.h"

namespace preview {

// Byte source of a session run: every read is one HTTP GET with an exact
// "Range" for the client's loopback server, within the per-run limits. Used by
// the worker thread alone.
struct RangedReader {
  RunControl* control = nullptr;  // the run's stop control; not owned
  std::string url;                // the resource on the client's loopback server
  int64_t size = 0;               // its size in bytes, as the client declared it
  AVIOContext* io = nullptr;      // owned: buffer and context freed by the destructor
  int64_t position = 0;
  RunStats* stats = nullptr;  // the run in progress; null outside a run

  RangedReader() = default;
  ~RangedReader();
  RangedReader(const RangedReader&) = delete;
  RangedReader& operator=(const RangedReader&) = delete;

  static constexpr int kMaxReadBytes = 262144;
  static constexpr int64_t kMaxRunBytes = preview::kMaxRunBytes;
  static constexpr int64_t kMaxRunRequests = 512;
  static constexpr int kIoBufferSize = 32768;

  // AVIOContext callbacks; opaque is the RangedReader.
  static int Read(void* opaque, uint8_t* buffer, int capacity);
  static int64_t Seek(void* opaque, int64_t offset, int whence);
};

// Raises DecodeError when a read of this run failed or was refused ("range",
// "read_limit"): called after framework calls that may end at such a read and
// still succeed, with what they got so far. The failure word stays.
inline void RaiseIfReaderFailed(const RunStats& stats) {
  if (stats.failure == failure::kRange || stats.failure == failure::kReadLimit) RaiseDecode();
}

}  // namespace preview
