// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// A small loopback HTTP server for the preview tool: it serves local files under
// "/<resource id>" on 127.0.0.1 and an ephemeral port, the way the add-on's
// client serves videos inside Kodi. A single "Range: bytes=a-b" (or "a-", or a
// suffix "-n") is answered 206 with exactly those bytes, streamed from disk; no
// Range gets 200 with the whole file; a range starting at or past the end, or
// several ranges, get 416. It counts every request and the body bytes it really
// pushed into the socket, so the tool can report what a preview cost the server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace previewcli {

// One answered request.
struct ServedRequest {
  std::string path;        // request path, e.g. "/0123...cdef"
  std::string range;       // the Range header as sent ("" without one)
  int status = 0;          // 200, 206, 404, 416
  int64_t bytes_sent = 0;  // body bytes written into the socket
  // Steady-clock readings (nanoseconds since the clock's epoch, the same clock in
  // every process on Linux): when the handler began and when the answer ended.
  int64_t started_ns = 0;
  int64_t finished_ns = 0;
};

// Totals since the server started.
struct ServedTotals {
  int64_t requests = 0;
  int64_t bytes_sent = 0;
};

class FileServer {
 public:
  // Listening on 127.0.0.1 when the constructor returns; throws std::runtime_error
  // when no port can be bound.
  FileServer();
  ~FileServer();  // stops listening and joins the server threads
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  int port() const;

  // Serves file_path under "/" + resource_id (opened per request; a later call
  // with the same id replaces it).
  void Serve(const std::string& resource_id, const std::string& file_path);

  // Called once per request when its answer has ended (on a server thread).
  void SetRequestObserver(std::function<void(const ServedRequest&)> observer);

  ServedTotals Totals() const;

  // Waits until no request is being answered, at most `limit`; false on timeout.
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace previewcli
