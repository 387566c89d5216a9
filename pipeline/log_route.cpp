// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/log_route.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace preview {
namespace {

constexpr size_t kLineBytes = 1024;
// FFmpeg's levels up to "info" pass; "verbose", "debug" and "trace" would add
// lines per packet and per header. FFmpeg hands every level to the callback.
constexpr int kMaxFfmpegLevel = AV_LOG_INFO;

// The one routing state of the process. FFmpeg's log callback carries no
// user pointer, so the sink it forwards to can only be found here. The
// callback holds `mutex` shared while it calls the sink; making and ending a
// route hold it exclusively, so once the last route has ended no sink call
// is running.
struct RouteState {
  std::shared_mutex mutex;
  LogSink sink = nullptr;  // guarded by mutex
  int routes = 0;          // guarded by mutex
};

RouteState& State() {
  static RouteState state;
  return state;
}

void Emit(LogLevel level, const char* line) {
  RouteState& state = State();
  std::shared_lock lock(state.mutex);
  if (state.sink != nullptr) state.sink(level, line);
}

// FFmpeg writes a line in pieces (a stream's description, for one), and
// from several threads: each thread assembles its own lines. Trivially
// destructible, so the library can still be unloaded while threads live.
struct ThreadLine {
  char text[kLineBytes];  // the line being assembled, NUL-terminated
  size_t used;            // bytes of text
  int prefix_sent;        // the context prefix of this line is in text already
  char last[kLineBytes];  // the last line sent
  int repeats;            // how often `last` came again since it was sent
};
thread_local ThreadLine t_line{};

void SendLine(ThreadLine& t) {
  while (t.used > 0 && (t.text[t.used - 1] == '\n' || t.text[t.used - 1] == '\r')) --t.used;
  t.text[t.used] = '\0';
  t.used = 0;
  if (t.text[0] == '\0') return;
  if (std::strcmp(t.text, t.last) == 0) {
    ++t.repeats;
    return;
  }
  char message[kLineBytes + 16];
  if (t.repeats > 0) {
    std::snprintf(message, sizeof message, "FFmpeg: last message repeated %d times", t.repeats);
    Emit(LogLevel::kDebug, message);
    t.repeats = 0;
  }
  std::memcpy(t.last, t.text, sizeof t.last);
  std::snprintf(message, sizeof message, "FFmpeg: %s", t.text);
  Emit(LogLevel::kDebug, message);
}

void FfmpegLogCallback(void* context, int level, const char* format, va_list args) {
  // The level may carry a colour in its second byte.
  if ((level & 0xff) > kMaxFfmpegLevel) return;
  ThreadLine& t = t_line;
  char piece[kLineBytes];
  // av_log_format_line2 prints the "[context @ address] " prefix when its
  // flag is set, and sets it again after a piece that ends the line.
  int print_prefix = t.prefix_sent ? 0 : 1;
  if (av_log_format_line2(context, level, format, args, piece, sizeof piece, &print_prefix) < 0) {
    return;
  }
  const size_t length = std::strlen(piece);
  const size_t room = sizeof t.text - 1 - t.used;
  const size_t taken = std::min(length, room);
  std::memcpy(t.text + t.used, piece, taken);
  t.used += taken;
  t.text[t.used] = '\0';
  t.prefix_sent = print_prefix ? 0 : 1;
  // A line is sent when it ends, or when it fills the buffer (the rest of it
  // then comes as a line of its own).
  if ((length > 0 && piece[length - 1] == '\n') || t.used == sizeof t.text - 1) {
    t.prefix_sent = 0;
    SendLine(t);
  }
}

}  // namespace

LogRoute::LogRoute(LogSink sink) {
  RouteState& state = State();
  std::unique_lock lock(state.mutex);
  if (state.routes++ == 0) av_log_set_callback(FfmpegLogCallback);
  state.sink = sink;
}

LogRoute::~LogRoute() {
  RouteState& state = State();
  std::unique_lock lock(state.mutex);
  if (--state.routes == 0) {
    state.sink = nullptr;
    av_log_set_callback(av_log_default_callback);
  }
}

void LogLine(LogLevel level, const char* format, ...) {
  char line[kLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Emit(level, line);
}

}  // namespace preview
