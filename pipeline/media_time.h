// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

namespace preview {

// Conversions between requested times and stream timestamps. The timestamps and
// the time base come from the file, so every step is checked: a result that
// does not fit a signed 64-bit value raises DecodeError.

// The stream timestamp of time_ms after the stream start: time_ms rescaled
// from milliseconds to time_base, plus start_ts.
int64_t SeekTimestamp(int64_t time_ms, AVRational time_base, int64_t start_ts);

// Milliseconds from start_ts to ts, a timestamp in time_base (rounded to the
// nearest, as av_rescale_q does). May be negative.
int64_t StreamTimeMs(int64_t ts, int64_t start_ts, AVRational time_base);

}  // namespace preview
