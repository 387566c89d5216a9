// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/media_time.h"

#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "pipeline/run_error.h"

namespace preview {

namespace {

constexpr AVRational kMilliseconds{1, 1000};

// av_rescale_q answers this when the result does not fit, or when the time
// base cannot be used.
constexpr int64_t kRescaleFailed = std::numeric_limits<int64_t>::min();

int64_t Rescale(int64_t value, AVRational from, AVRational to) {
  const int64_t rescaled = av_rescale_q(value, from, to);
  if (rescaled == kRescaleFailed) RaiseDecode();
  return rescaled;
}

}  // namespace

int64_t SeekTimestamp(int64_t time_ms, AVRational time_base, int64_t start_ts) {
  int64_t ts = 0;
  if (__builtin_add_overflow(Rescale(time_ms, kMilliseconds, time_base), start_ts, &ts)) {
    RaiseDecode();
  }
  return ts;
}

int64_t StreamTimeMs(int64_t ts, int64_t start_ts, AVRational time_base) {
  int64_t since_start = 0;
  if (__builtin_sub_overflow(ts, start_ts, &since_start)) RaiseDecode();
  return Rescale(since_start, time_base, kMilliseconds);
}

}  // namespace preview
