// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Where the add-on's messages and those of its FFmpeg go: the host's log,
// through a sink the add-on layer provides (the pipeline knows nothing of
// Kodi). Nothing is written to the process's stderr while a route lives.
//
// FFmpeg's messages (up to its "info" level; "verbose", "debug" and "trace"
// are dropped, so no per-packet trace reaches the host) go out at kDebug as
// single lines "FFmpeg: [<context> @ <address>] <text>"; a line repeated
// on the same thread is sent once, followed by a count when another line
// comes. Our FFmpeg is linked privately into the library, so its log
// callback is ours alone; it is set when the first route is made.

#include <cstdarg>

namespace preview {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// The host side's writer of one message line (no trailing newline). Called
// from any thread (the service's, the session worker, the legacy runner), at
// times concurrently; it must not call into FFmpeg.
using LogSink = void (*)(LogLevel level, const char* message);

// Routes FFmpeg's messages and LogLine's to `sink` while it lives. The
// service makes one when it is created. Routes may nest (several services in
// one process); the newest route's sink is used until the last one ends.
// When the last one ends, no call to a sink is running or will start, and
// FFmpeg's own default output is back.
class LogRoute {
 public:
  explicit LogRoute(LogSink sink);
  ~LogRoute();
  LogRoute(const LogRoute&) = delete;
  LogRoute& operator=(const LogRoute&) = delete;
};

// Sends one line of ours (printf format) to the current sink; nothing
// without a route. Never throws and allocates nothing: lines are cut at
// 1,023 bytes.
void LogLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace preview
