// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

#include "session_engine/run_control.h"
#include "session_engine/run_stats.h"

namespace preview {

struct OpenMedia;

// Byte source of a session run: every read is one HTTP GET with an exact
// "Range" for the client's loopback server, within the per-run limits.
struct RangedReader {
  RunControl* control = nullptr;  // of the same record; not owned
  OpenMedia* source = nullptr;    // url and size come from source->request; not owned
  AVIOContext* io = nullptr;      // owned: buffer and context freed by the destructor
  int64_t position = 0;
  RunStats* stats = nullptr;  // the run in progress; null outside a run

  RangedReader() = default;
  ~RangedReader();
  RangedReader(const RangedReader&) = delete;
  RangedReader& operator=(const RangedReader&) = delete;

  static constexpr int kMaxReadBytes = 262144;
  static constexpr int64_t kMaxRunBytes = 8388608;
  static constexpr int64_t kMaxRunRequests = 512;
  static constexpr int kIoBufferSize = 32768;

  // AVIOContext callbacks; opaque is the RangedReader.
  static int Read(void* opaque, uint8_t* buffer, int capacity);
  static int64_t Seek(void* opaque, int64_t offset, int whence);
};

}  // namespace preview
