// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One request as the server saw it.
struct RequestLogEntry {
  std::string path;  // request target as sent, e.g. "/0123...abcdef"
  // The single byte range asked for: inclusive (a, b) for "bytes=a-b", (a, -1)
  // for the open-ended "bytes=a-"; empty without a usable Range header.
  std::optional<std::pair<int64_t, int64_t>> range;
  int64_t bytes_sent = 0;  // body bytes the server pushed into the socket
  int status = 0;          // status code sent; 0 while (or when) no status line went out
  int connection_id = 0;   // 1 for the first accepted connection, counting up
};

// A misbehaviour applied to requests that arrive after SetFault.
struct Fault {
  enum Kind {
    kNone,
    kShortBody,           // headers announce the whole range, the body stops `amount` bytes
                          // short and the connection is closed
    kStallBeforeHeaders,  // waits `amount` ms before answering (ends early when the client
                          // goes away or the server is destroyed)
    kStallMidBody,        // sends the first half of the body, waits `amount` ms, sends the rest
    kErrorStatus,         // answers with status `amount` (e.g. 404, 503) and an empty body
    kCloseEarly,          // reads the request, then closes the connection without any answer
    kRedirect,            // answers with status `amount` (e.g. 302), an empty body and
                          // "Location: " + the redirect base (SetRedirectBase) + the target
    // Ranged answers that a strict client must refuse (a request without a
    // usable Range is answered normally):
    kShortRange,         // 206 whose Content-Range ends at the first byte asked, 1-byte body
    kShortRangeNoTotal,  // the same with the total "*": each answer claims the file ends
                         // one byte after the asked start
    kEmptyRange,         // 206 whose Content-Range ends before the first byte asked, no body
    kIcyChunked,         // 206 with the right Content-Range, "Icy-MetaInt: 1" and a chunked
                         // body: each media byte followed by a 4,081-byte metadata block
    kChallenge,          // status `amount` (401 or 407) with a Basic and a stale Digest
                         // challenge, empty body
    kLongContentLength,  // the right Content-Range, Content-Length `amount` bytes larger
                         // and that many more bytes of body
    kLongBody,           // right headers, then `amount` bytes more body than they promise,
                         // sent in the same write as the end of the range
    kLongRange,          // 206 whose Content-Range runs `amount` bytes past the asked end
                         // (past the end of the resource too, with zeros), with the
                         // Content-Length and the body of that longer range
    // Ranged answers that are right and must be taken:
    kCapitalUnit,   // "Content-Range: Bytes a-b/n" (range units are case-insensitive)
    kUnknownTotal,  // "Content-Range: bytes a-b/*" (the server does not say the size)
  } kind = kNone;
  int64_t amount = 0;      // bytes to cut or add / ms to stall / status code
  int after_requests = 0;  // serve this many requests normally first, then apply the fault
};

// A loopback HTTP/1.1 media server for tests and benchmarks, in-process, on
// 127.0.0.1 (or another loopback address) and an ephemeral port. Answers GET and HEAD for the
// served paths: a single "Range: bytes=a-b" or "bytes=a-" gets 206 with exactly those bytes (the
// end clamped to the resource), no Range gets 200 with the whole resource, a range starting at or
// past the end gets 416; answers other than 200 and 206 have an empty body, so bytes sent are
// always media bytes. Keeps the connection open when the client asks for it, and closes it after
// the answer on "Connection: close". Files are streamed from disk, never loaded whole.
class MediaServer {
 public:
  MediaServer();  // listening on 127.0.0.1 when the constructor returns
  // Listens on another IPv4 address instead, e.g. "127.0.0.2".
  explicit MediaServer(const std::string& address);
  ~MediaServer();  // stops, waking stalled answers at once, and joins every thread
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  int port() const;
  // "http://<address>:<port>" + resource_path.
  std::string Url(const std::string& resource_path) const;

  // Serves the file at file_path (opened per request) or the given bytes under
  // resource_path, which starts with "/". A later call replaces the resource.
  void Serve(const std::string& resource_path, const std::string& file_path);
  void ServeBytes(const std::string& resource_path, std::string bytes);

  // Replaces the fault; counting for after_requests starts now. Fault{} clears it.
  void SetFault(Fault fault);
  // Scheme, host and port that kRedirect sends clients to, e.g.
  // "http://127.0.0.2:8080"; by default this server's port on 127.0.0.2.
  void SetRedirectBase(const std::string& base);
  // From now on each request without a SetFault fault gets, with the given
  // probability, one of `faults` drawn by a generator seeded with `seed`
  // (after_requests is ignored). An empty list turns it off.
  void SetRandomFaults(std::vector<Fault> faults, double probability, uint32_t seed);

  // Waits until no connection is open any more (every answer has been sent or
  // given up), at most `limit_ms`; false when connections were still open.
  bool WaitUntilIdle(int limit_ms) const;
  // Waits until `count` answers have begun a stall (kStallBeforeHeaders, or
  // kStallMidBody with its first half sent), counted since the server started
  // or the last ClearLog, at most `limit_ms`; false when fewer did.
  bool WaitForStalls(int count, int limit_ms) const;

  std::vector<RequestLogEntry> Log() const;
  void ClearLog();                 // also resets TotalBytesSent and RequestCount
  int64_t TotalBytesSent() const;  // body bytes over all logged requests
  int RequestCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
