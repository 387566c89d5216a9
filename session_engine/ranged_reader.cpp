// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/ranged_reader.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "pipeline/loopback_http.h"
#include "pipeline/run_error.h"

namespace preview {

namespace {

// The one HTTP request of a read and its options. Closes the request and frees
// the options on every way out of the read, also when an error passes through.
class RequestGuard {
 public:
  RequestGuard() = default;
  ~RequestGuard() {
    avio_closep(&context);
    av_dict_free(&options);
  }
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  AVIOContext* context = nullptr;
  AVDictionary* options = nullptr;
};

// Everything of a read after the entry checks and the timing start. Raises
// RunStopped or DecodeError; returns the bytes delivered or a refusal code.
int ReadRange(RangedReader& reader, RunStats& stats, uint8_t* buffer, int capacity) {
  const RunControl& control = *reader.control;
  CheckStop(control);
  if (reader.position == reader.size) return AVERROR_EOF;

  const int64_t n =
      std::min({static_cast<int64_t>(capacity), static_cast<int64_t>(RangedReader::kMaxReadBytes),
                reader.size - reader.position});
  if (n <= 0) RaiseDecode();
  if (stats.io_bytes + n > RangedReader::kMaxRunBytes ||
      stats.io_reads >= RangedReader::kMaxRunRequests) {
    stats.failure = failure::kReadLimit;
    return AVERROR(EIO);
  }

  RequestGuard guard;
  // A reply other than exactly this range (a redirect, a challenge, a short or
  // chunked range, a longer body) fails the read as a range failure, unrepeated.
  AddLoopbackHttpOptions(&guard.options);
  av_dict_set_int(&guard.options, "offset", reader.position, 0);
  av_dict_set_int(&guard.options, "end_offset", reader.position + n, 0);

  ++stats.io_reads;
  const AVIOInterruptCB interrupt{InterruptCheck, reader.control};
  if (avio_open2(&guard.context, reader.url.c_str(), AVIO_FLAG_READ, &interrupt, &guard.options) <
      0) {
    RaiseDecode();
  }

  const int wanted = static_cast<int>(n);
  const int received = avio_read(guard.context, buffer, wanted);
  if (received >= 1) stats.io_bytes += received;
  if (received != wanted) RaiseDecode();

  reader.position += n;
  CheckStop(control);
  return wanted;
}

}  // namespace

RangedReader::~RangedReader() {
  if (io != nullptr) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
}

int RangedReader::Read(void* opaque, uint8_t* buffer, int capacity) {
  auto& reader = *static_cast<RangedReader*>(opaque);
  RunStats* const stats = reader.stats;
  if (stats == nullptr) return AVERROR_EXIT;
  // A read of this run that failed on the server's answer ends the run's
  // reading: the demuxer may go on after a failed read (an index it cannot
  // read is not fatal to it), but no further request reaches the server.
  if (stats->failure == failure::kRange) return AVERROR(EIO);

  const int64_t started_ns = SteadyNowNs();
  int result;
  try {
    result = ReadRange(reader, *stats, buffer, capacity);
  } catch (...) {
    if (reader.control->StopConditionHolds()) {
      result = AVERROR_EXIT;
    } else {
      stats->failure = failure::kRange;
      result = AVERROR(EIO);
    }
  }
  stats->io_us += (SteadyNowNs() - started_ns) / 1000;
  return result;
}

int64_t RangedReader::Seek(void* opaque, int64_t offset, int whence) {
  auto& reader = *static_cast<RangedReader*>(opaque);
  if (reader.control->StopConditionHolds()) return AVERROR_EXIT;
  const int64_t size = reader.size;
  if (whence == AVSEEK_SIZE) return size;

  whence &= ~AVSEEK_FORCE;
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = reader.position;
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (base < 0 || offset < -base || offset > size - base) return AVERROR(EINVAL);
  reader.position = base + offset;
  return reader.position;
}

}  // namespace preview
