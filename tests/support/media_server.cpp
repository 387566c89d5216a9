// SPDX-License-Identifier: GPL-2.0-or-later
// A small HTTP/1.1 server on plain sockets. Plain sockets rather than a server
// library because some faults and measurements need the connection itself:
// closing it without any answer, numbering connections, cutting a body short
// after its headers, and counting exactly what went into the socket.
#include "tests/support/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Serves files and in-memory bytes over HTTP and can bend or break answers on request. One accept
// thread hands each connection to a thread of its own, which collects a request head, parses it
// and lets Answer pick at most one fault, log the request and write the reply. Resources, fault
// settings, the log and the counters are shared under one mutex, which is not held during network
// or file I/O. Each wait on a socket also polls an eventfd, so stopping the server ends every such
// wait. Sends are tracked so that a reader of the log does not overtake the bookkeeping of bytes a
// client already has.
constexpr int kIdleTimeoutMs = 5000;  // keep-alive idle time and time to send a request
constexpr int kSendTimeoutMs = 5000;  // a client that takes nothing for this long is dropped
constexpr size_t kMaxHeadBytes = 16384;
constexpr size_t kChunkBytes = 65536;

// Owns one descriptor and closes it on destruction; a negative value means none. Copying is ruled
// out because a second close could hit a number that another thread has been given meanwhile.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Text that is empty or all blanks has no first character to keep and gives an empty string.
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool ParseDigits(const std::string& text, int64_t& value) {
  // Eighteen digits at most: 999,999,999,999,999,999 still fits in int64_t, so the sum below
  // cannot overflow. On failure value may hold a partial number ("12x" leaves 12), so callers must
  // go by the result.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// "bytes=a-b" or "bytes=a-"; anything else (suffix or multiple ranges) is not used.
std::optional<std::pair<int64_t, int64_t>> ParseRange(const std::string& value) {
  const std::string text = Trim(value);
  // The unit is compared without regard to case, so "Bytes=0-" works too. Text shorter than six
  // characters simply fails the comparison.
  if (Lower(text.substr(0, 6)) != "bytes=") return std::nullopt;
  const std::string bounds = Trim(text.substr(6));
  const size_t dash = bounds.find('-');
  if (dash == std::string::npos || bounds.find(',') != std::string::npos) return std::nullopt;
  int64_t first = 0;
  // Stays -1 for an open end: "bytes=100-" gives (100, -1), and Answer turns that into the last
  // byte of the resource.
  int64_t last = -1;
  // A suffix range such as "bytes=-500" has nothing before the dash and fails here; the request is
  // then answered as if it had no range.
  if (!ParseDigits(Trim(bounds.substr(0, dash)), first)) return std::nullopt;
  const std::string end = Trim(bounds.substr(dash + 1));
  if (!end.empty() && (!ParseDigits(end, last) || last < first)) return std::nullopt;
  return std::make_pair(first, last);
}

struct Request {
  std::string method;
  std::string target;
  std::string version;
  // A header that is sent twice keeps its last value.
  std::map<std::string, std::string> headers;  // names in lower case
};

// Expects the head without its closing blank line. The request line is split at its first and last
// space, so a line with fewer than two spaces is refused, while header lines without a colon are
// only skipped.
bool ParseHead(const std::string& head, Request& request) {
  size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  while (line_end != std::string::npos && line_end + 2 < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // On the last header line_end is npos, and the huge count makes substr take the rest of the
    // head.
    const std::string header = head.substr(start, line_end - start);
    const size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    request.headers[Lower(Trim(header.substr(0, colon)))] = Trim(header.substr(colon + 1));
  }
  return true;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Fault statuses are free numbers, so codes not listed above still get a phrase.
      return "Status";
  }
}

// What a path serves: a file on disk or bytes in memory.
struct Resource {
  std::string file_path;
  // When set, this wins over file_path. Shared ownership lets an answer in progress keep its bytes
  // while the path is given new content.
  std::shared_ptr<const std::string> bytes;
};

// An open view of a resource for one answer.
class Body {
 public:
  // Fixes the size for the whole answer, so the range arithmetic and the headers agree with each
  // other. False means the file could not be opened or examined, which Answer reports as 404.
  bool Open(const Resource& resource) {
    if (resource.bytes) {
      bytes_ = resource.bytes;
      size_ = static_cast<int64_t>(bytes_->size());
      return true;
    }
    file_ = std::make_unique<Fd>(open(resource.file_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file_->get() < 0 || fstat(file_->get(), &info) != 0) return false;
    size_ = info.st_size;
    return true;
  }
  int64_t size() const { return size_; }
  // Copies up to len bytes at offset into out; returns the count (0 on a read error).
  size_t ReadAt(int64_t offset, char* out, size_t len) const {
    if (bytes_) {
      // Nothing is clamped here: the caller must keep offset + len within size(). Answer clamps to
      // the media left, and SendIcyChunks stays inside a range already cut to the size.
      std::memcpy(out, bytes_->data() + offset, len);
      return len;
    }
    // May return fewer bytes than asked for; the loop in Answer carries on from the count it gets.
    const ssize_t got = pread(file_->get(), out, len, offset);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::unique_ptr<Fd> file_;
  int64_t size_ = 0;
};

}  // namespace

struct MediaServer::Impl {
  Fd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Nothing reads the counter back, so after one write it stays readable for all polling threads
  // at once.
  Fd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable once the server stops
  std::string address = "127.0.0.1";
  // Set by Start before the accept thread exists, which is why the connection threads may read it
  // without the mutex.
  int port = 0;

  mutable std::mutex mutex;
  std::map<std::string, Resource> resources;
  Fault fault;
  std::string redirect_base;  // empty: this server's port on 127.0.0.2
  // Moves only while a fault is set, and starts again from 0 with each SetFault.
  int requests_since_fault = 0;
  std::vector<Fault> random_faults;
  double random_probability = 0;
  std::mt19937 random_engine;
  std::vector<RequestLogEntry> log;
  int64_t total_sent = 0;
  int request_count = 0;
  int next_connection_id = 0;
  // Log entries of ClearLog'd requests still answering must not be touched.
  uint64_t log_epoch = 0;

  // The done flag tells the accept thread that a join will not hold it up. It is shared because
  // the thread needs it before its Worker is in the list.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // touched only by the accept thread and the destructor
  std::thread acceptor;

  void Start();
  void Stop();
  void AcceptLoop();
  void ServeConnection(int fd, int connection_id);
  // Answers one request; false when the connection must be closed.
  bool Answer(int fd, const Request& request, int connection_id);

  // Waits up to ms; false when the server stops or the client hangs up first.
  bool Pause(int fd, int64_t ms) const;
  // Waits until fd is readable; false on timeout, stop or error.
  bool WaitReadable(int fd, int timeout_ms) const;
  // The log entry of one request (valid while the epoch matches).
  struct Slot {
    size_t index;
    uint64_t epoch;
  };
  // Sends everything; false when the client is gone, stops taking data or the
  // server stops. Body bytes are added to the request's count; for the head the
  // status is logged once its last byte is out. Each send and its bookkeeping
  // are one step that the readers of the log wait for, so a client that has
  // received bytes always finds them logged.
  bool Send(int fd, const char* data, size_t len, Slot slot, bool body, int status);
  // The kIcyChunked body: each media byte of the range, then a metadata block
  // (length byte 255 and 4,080 bytes), in chunks, until the client goes away.
  void SendIcyChunks(int fd, const Body& body, int64_t first, int64_t length, Slot slot,
                     int status);
  // Waits (briefly) until no send is between its syscall and its bookkeeping.
  void Settle(std::unique_lock<std::mutex>& lock) const {
    // The wait gives up the lock, so senders can finish their bookkeeping. After a second it
    // returns regardless, and the reader takes the log as it is.
    settled.wait_for(lock, std::chrono::seconds(1), [this] { return sending == 0; });
  }
  // Guarded by mutex; raised before a send call and lowered in the same locked step that logs its
  // result.
  int sending = 0;
  mutable std::condition_variable settled;
  int open_connections = 0;  // guarded by mutex; `idle` is notified when it drops to 0
  mutable std::condition_variable idle;
  int stalls_begun = 0;  // guarded by mutex; `stalled` is notified when it grows
  mutable std::condition_variable stalled;

  // Counts a stall that begins now; whatever was sent before it is logged.
  void BeginStall() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++stalls_begun;
    }
    stalled.notify_all();
  }
};

// Opens the listener on the configured address, which must be a numeric IPv4 address since
// inet_pton resolves no names. Throws on failure, before any thread has been started.
void MediaServer::Impl::Start() {
  if (listener.get() < 0 || wake.get() < 0) throw std::runtime_error("media server: socket");
  const int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  bound.sin_port = 0;
  if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
    throw std::runtime_error("media server: bad address " + address);
  }
  socklen_t length = sizeof(bound);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
      listen(listener.get(), 128) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw std::runtime_error("media server: cannot listen on " + address);
  }
  port = ntohs(bound.sin_port);
  // Last step, because the new thread uses the listener, and its workers use the port, without
  // further synchronisation.
  acceptor = std::thread([this] { AcceptLoop(); });
}

// The order matters: wake every poll, join the accept thread so that nobody else touches the
// worker list, then join the workers, which use this object until they end.
void MediaServer::Impl::Stop() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake.get(), &one, sizeof(one));
  if (acceptor.joinable()) acceptor.join();
  for (Worker& worker : workers) worker.thread.join();
  workers.clear();
}

void MediaServer::Impl::AcceptLoop() {
  for (;;) {
    pollfd polls[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a connection that is still pending at shutdown is not taken
    // on.
    if (polls[1].revents != 0) return;
    if ((polls[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    // Without this, a small write could be held back until the client acknowledges earlier data,
    // which would blur timing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    int connection_id;
    {
      std::lock_guard<std::mutex> lock(mutex);
      connection_id = ++next_connection_id;
    }
    // Finished threads are joined whenever a new connection arrives, so the list does not grow
    // with every connection ever served.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted here rather than in the new thread; otherwise WaitUntilIdle could see 0 although
      // an accepted connection was about to be served.
      ++open_connections;
    }
    workers.push_back(Worker{std::thread([this, fd, connection_id, done] {
                               // The socket is closed by the time this returns, so an idle server
                               // has no connection sockets left open on its side.
                               ServeConnection(fd, connection_id);
                               {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 --open_connections;
                               }
                               idle.notify_all();
                               // Set as the last step, so the join in the accept loop has next to
                               // nothing to wait for.
                               done->store(true);
                             }),
                             done});
  }
}

bool MediaServer::Impl::Pause(int fd, int64_t ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return true;
    // The client socket is polled for hang-up only; another request arriving during the pause does
    // not cut it short.
    pollfd polls[2] = {{wake.get(), POLLIN, 0}, {fd, POLLRDHUP, 0}};
    // Waiting in slices of at most a second keeps the value within int for long pauses; the loop
    // works out the time left anew.
    const int ready = poll(polls, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) return false;  // stopping, or the client hung up
  }
}

bool MediaServer::Impl::WaitReadable(int fd, int timeout_ms) const {
  pollfd polls[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    const int ready = poll(polls, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // A client that closed its end also counts as readable; the recv that follows then returns 0
    // and ends the connection.
    return ready > 0 && polls[1].revents == 0 && (polls[0].revents & POLLIN) != 0;
  }
}

bool MediaServer::Impl::Send(int fd, const char* data, size_t len, Slot slot, bool body,
                             int status) {
  while (len > 0) {
    pollfd polls[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    // The timeout starts afresh for each wait, so a slow client is kept as long as it takes
    // something within every five seconds.
    const int ready = poll(polls, 2, kSendTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || polls[1].revents != 0) return false;
    if ((polls[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Must come before the send: a client could otherwise receive the bytes and read the log
      // while nothing showed that an entry was still due.
      ++sending;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. MSG_DONTWAIT keeps the thread from blocking here, where it could not
    // notice a stop.
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Kept at once, because the locking and notifying below may change errno.
    const int send_errno = errno;
    {
      std::lock_guard<std::mutex> lock(mutex);
      --sending;
      // After ClearLog the index belongs to a log that is gone, so bytes of older requests are
      // neither logged nor added to the total.
      if (n > 0 && slot.epoch == log_epoch) {
        if (body) {
          log[slot.index].bytes_sent += n;
          total_sent += n;
        } else if (static_cast<size_t>(n) == len) {
          // len is what was still to go before this send, so equality marks the final piece: a
          // head of 200 bytes sent as 150 and 50 is logged with the second.
          log[slot.index].status = status;
        }
      }
    }
    settled.notify_all();
    if (n < 0) {
      if (send_errno == EAGAIN || send_errno == EWOULDBLOCK || send_errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void MediaServer::Impl::SendIcyChunks(int fd, const Body& body, int64_t first, int64_t length,
                                      Slot slot, int status) {
  constexpr size_t kMetadataBytes = 255 * 16;
  // One unit takes 5 + 4,082 + 2 = 4,089 bytes, so a write of 16 units is 65,424 bytes, just under
  // 64 KiB.
  constexpr int kUnitsPerWrite = 16;
  const std::string metadata(kMetadataBytes, 'm');
  for (int64_t done = 0; done < length;) {
    std::string data;
    for (int unit = 0; unit < kUnitsPerWrite && done < length; ++unit, ++done) {
      char byte = 0;
      // Leaving without the final zero chunk lets the client see that the body was cut off.
      if (body.ReadAt(first + done, &byte, 1) == 0) return;
      // The chunk size in hex: 0xff2 is 4,082.
      data += "ff2\r\n";  // 1 + 1 + 4,080 bytes
      data += byte;
      data += '\xff';
      data += metadata;
      data += "\r\n";
    }
    // Sent as body, so the log counts chunk framing and metadata along with the media bytes.
    if (!Send(fd, data.data(), data.size(), slot, true, status)) return;
  }
  const std::string last = "0\r\n\r\n";
  Send(fd, last.data(), last.size(), slot, true, status);
}

void MediaServer::Impl::ServeConnection(int raw_fd, int connection_id) {
  Fd fd(raw_fd);
  // Lives across requests: bytes that arrive behind one head are kept as the start of the next.
  std::string buffer;
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before each read of up to 4,096 bytes, so a head may reach 20,480
      // bytes before the connection is dropped.
      if (buffer.size() > kMaxHeadBytes || !WaitReadable(fd.get(), kIdleTimeoutMs)) return;
      char chunk[4096];
      const ssize_t n = recv(fd.get(), chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    Request request;
    const bool parsed = ParseHead(buffer.substr(0, head_end), request);
    buffer.erase(0, head_end + 4);
    if (!parsed) return;
    if (!Answer(fd.get(), request, connection_id)) return;
  }
}

// Works in three stages: choose the fault and log the request under the mutex, settle status,
// headers and lengths, then send. The result tells ServeConnection whether the next request may
// use the same connection.
bool MediaServer::Impl::Answer(int fd, const Request& request, int connection_id) {
  const auto header = [&](const char* name) {
    auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string() : it->second;
  };
  const std::string connection = Lower(header("connection"));
  // HTTP/1.1 connections persist unless the client says close; for other versions the client must
  // ask for it.
  bool keep_alive =
      request.version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
  const bool head_only = request.method == "HEAD";
  // Resources are found without the query string, while the log and redirects keep the full
  // target.
  const std::string path = request.target.substr(0, request.target.find('?'));

  Slot slot{};
  Fault active;
  std::string redirect_base;
  Resource resource;
  bool found = false;
  const auto range = ParseRange(header("range"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++request_count;
    // The counter is compared before it grows: with after_requests 2, two requests pass and the
    // third and all later ones get the fault. Requests that pass may still draw a random fault.
    if (fault.kind != Fault::kNone && requests_since_fault++ >= fault.after_requests) {
      active = fault;
    } else if (!random_faults.empty() &&
               std::uniform_real_distribution<double>(0, 1)(random_engine) < random_probability) {
      // One draw decides whether a fault happens and a second one which, all with equal chance.
      // The same seed repeats the faults only if requests arrive in the same order.
      active = random_faults[std::uniform_int_distribution<size_t>(
          0, random_faults.size() - 1)(random_engine)];
    }
    if (active.kind == Fault::kRedirect) redirect_base = this->redirect_base;
    auto it = resources.find(path);
    if (it != resources.end()) {
      resource = it->second;
      found = true;
    }
    // Taken before the push, so the size is the index of the new entry.
    slot = Slot{log.size(), log_epoch};
    // Logged before anything is sent; a request that is closed early therefore stays in the log
    // with status 0 and no bytes.
    log.push_back(RequestLogEntry{request.target, range, 0, 0, connection_id});
  }

  if (active.kind == Fault::kCloseEarly) return false;
  if (active.kind == Fault::kStallBeforeHeaders) {
    BeginStall();
    if (!Pause(fd, active.amount)) return false;
  }

  int status = 200;
  Body body;
  int64_t first = 0;
  int64_t length = 0;
  std::string extra_headers;
  // The order of the cases sets their rank: a refused method beats the status faults, and those
  // come before the lookup, so they also answer paths that serve nothing.
  if (request.method != "GET" && !head_only) {
    status = 405;
    keep_alive = false;  // a request body, if any, is not read
  } else if (active.kind == Fault::kErrorStatus) {
    status = static_cast<int>(active.amount);
  } else if (active.kind == Fault::kChallenge) {
    status = static_cast<int>(active.amount);
    const std::string name = status == 407 ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
    extra_headers = name + "Basic realm=\"media\"\r\n" + name +
                    "Digest realm=\"media\", nonce=\"0\", stale=true\r\n";
  } else if (active.kind == Fault::kRedirect) {
    status = static_cast<int>(active.amount);
    if (redirect_base.empty()) redirect_base = "http://127.0.0.2:" + std::to_string(port);
    extra_headers = "Location: " + redirect_base + request.target + "\r\n";
  } else if (!found || !body.Open(resource)) {
    status = 404;
  } else if (range && range->first >= body.size()) {
    // An empty resource ends here for any range, since even offset 0 is past its end.
    status = 416;
    extra_headers = "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
  } else if (range) {
    status = 206;
    first = range->first;
    // The last byte is inclusive and cut to the resource: of 1,000 bytes, "900-5000" becomes
    // 900-999 with length 100, and "100-" becomes 100-999 with length 900.
    const int64_t last =
        range->second < 0 ? body.size() - 1 : std::min(range->second, body.size() - 1);
    length = last - first + 1;
    extra_headers = "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                    std::to_string(last) + "/" + std::to_string(body.size()) + "\r\n";
  } else {
    length = body.size();
    extra_headers = "Accept-Ranges: bytes\r\n";
  }
  if (status != 200 && status != 206) length = 0;  // answers without media carry no body
  // Fewer bytes will follow than Content-Length promises, and only closing the connection shows
  // the client that the body has ended.
  if (active.kind == Fault::kShortBody) keep_alive = false;

  // Faults that bend a ranged answer.
  bool icy_chunked = false;
  int64_t extra_body = 0;  // body bytes past the range
  // Kept apart from length so that a fault can announce one size and send another.
  int64_t content_length = length;
  if (status == 206 && range) {
    const std::string total = "/" + std::to_string(body.size()) + "\r\n";
    const auto content_range = [&](int64_t last) {
      return "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(first) + "-" +
             std::to_string(last) + total;
    };
    switch (active.kind) {
      case Fault::kShortRange:
        // One byte whatever was asked for; length and headers change together, so the answer is
        // consistent in itself.
        length = content_length = 1;
        extra_headers = content_range(first);
        break;
      case Fault::kShortRangeNoTotal:
        length = content_length = 1;
        extra_headers = "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(first) +
                        "-" + std::to_string(first) + "/*\r\n";
        break;
      case Fault::kEmptyRange:
        length = content_length = 0;
        // The end lies one before the start: a range from 100 is announced as "100-99".
        extra_headers = content_range(first - 1);
        break;
      case Fault::kIcyChunked:
        icy_chunked = true;
        extra_headers += "Icy-MetaInt: 1\r\nTransfer-Encoding: chunked\r\n";
        break;
      case Fault::kLongContentLength:
        // For bytes 0-99 and amount 50, Content-Length says 150 and 150 bytes follow, while
        // Content-Range still says 0-99.
        extra_body = active.amount;
        content_length = length + active.amount;
        break;
      case Fault::kLongBody:
        // Unlike the case above, Content-Length keeps the length of the range, so the surplus goes
        // beyond what was announced.
        extra_body = active.amount;
        break;
      case Fault::kLongRange: {
        // Here all headers agree on the longer range: 0-99 with amount 50 becomes 0-149. It may
        // pass the end of the resource, where the send loop supplies zeros.
        const int64_t last = first + length - 1 + active.amount;
        length = content_length = last - first + 1;
        extra_headers = content_range(last);
        break;
      }
      case Fault::kCapitalUnit:
        extra_headers = "Accept-Ranges: bytes\r\nContent-Range: Bytes " + std::to_string(first) +
                        "-" + std::to_string(first + length - 1) + total;
        break;
      case Fault::kUnknownTotal:
        extra_headers = "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(first) +
                        "-" + std::to_string(first + length - 1) + "/*\r\n";
        break;
      default:
        break;
    }
    // Surplus bytes on a connection kept open would be read as the start of the next answer.
    if (active.kind != Fault::kNone) keep_alive = false;
  }

  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  head += extra_headers;
  if (!icy_chunked) head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  if (!Send(fd, head.data(), head.size(), slot, false, status)) return false;
  // A HEAD answer announces the same length as a GET but must not be followed by a body.
  if (head_only) return keep_alive;
  if (icy_chunked) {
    SendIcyChunks(fd, body, first, length, slot, status);
    return false;
  }

  int64_t to_send = length + extra_body;
  if (active.kind == Fault::kShortBody) to_send = std::max<int64_t>(0, length - active.amount);
  // Half of the range goes out before the stall. The -1 otherwise never equals done, so the loop
  // does not pause.
  const int64_t pause_at = active.kind == Fault::kStallMidBody ? length / 2 : -1;
  // Bytes past the range leave in the same write as the range's last 32 KiB.
  const int64_t joint =
      extra_body > 0 ? std::max<int64_t>(0, length - static_cast<int64_t>(kChunkBytes / 2)) : -1;
  std::string chunk(kChunkBytes, '\0');
  int64_t done = 0;
  while (done < to_send) {
    if (done == pause_at) {
      BeginStall();
      if (!Pause(fd, active.amount)) return false;
    }
    int64_t piece = std::min<int64_t>(to_send - done, static_cast<int64_t>(kChunkBytes));
    // Cuts the piece so that done lands exactly on pause_at; the equality test above would
    // otherwise be stepped over.
    if (pause_at > done) piece = std::min(piece, pause_at - done);
    // With length 100,000 and 50 extra bytes, joint is 67,232: the pieces are 65,536, then 1,696,
    // then 32,818 holding the last 32 KiB and the surplus.
    if (joint > done) piece = std::min(piece, joint - done);
    // Media bytes, and zeros past the end of the resource.
    const int64_t offset = first + done;
    // With 1,000 bytes served, a piece of 30 at offset 990 has 10 media bytes and 20 zeros; past
    // the end the clamp gives 0.
    const int64_t media = std::clamp<int64_t>(body.size() - offset, 0, piece);
    size_t got = media > 0 ? body.ReadAt(offset, chunk.data(), static_cast<size_t>(media)) : 0;
    if (media > 0 && got == 0) return false;
    // Zeros are added only once all media bytes of the piece were read. After a short read the
    // next round fetches the rest, so no gap is filled with zeros.
    if (static_cast<int64_t>(got) == media && media < piece) {
      std::memset(chunk.data() + got, 0, static_cast<size_t>(piece - media));
      got = static_cast<size_t>(piece);
    }
    if (!Send(fd, chunk.data(), got, slot, true, status)) return false;
    done += static_cast<int64_t>(got);
  }
  // Reuse also requires that exactly the length of the range was sent, neither cut short nor
  // lengthened.
  return keep_alive && to_send == length;
}

MediaServer::MediaServer() : impl_(std::make_unique<Impl>()) {
  impl_->Start();
}

MediaServer::MediaServer(const std::string& address) : impl_(std::make_unique<Impl>()) {
  // Must precede Start, which binds to it.
  impl_->address = address;
  impl_->Start();
}

MediaServer::~MediaServer() {
  impl_->Stop();
}

int MediaServer::port() const {
  return impl_->port;
}

std::string MediaServer::Url(const std::string& resource_path) const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port) + resource_path;
}

// The file is not opened until a request comes, so a wrong path shows up as a 404 there. Serving a
// path again replaces what it gave before.
void MediaServer::Serve(const std::string& resource_path, const std::string& file_path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->resources[resource_path] = Resource{file_path, nullptr};
}

void MediaServer::ServeBytes(const std::string& resource_path, std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->resources[resource_path] = Resource{std::string(), std::move(shared)};
}

void MediaServer::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fault = fault;
  // Makes after_requests count from this call.
  impl_->requests_since_fault = 0;
}

void MediaServer::SetRedirectBase(const std::string& base) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->redirect_base = base;
}

// Reseeding restarts the sequence of draws. An empty list or a probability of 0 turns random
// faults off.
void MediaServer::SetRandomFaults(std::vector<Fault> faults, double probability, uint32_t seed) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->random_faults = std::move(faults);
  impl_->random_probability = probability;
  impl_->random_engine.seed(seed);
}

// False when the limit passes first. A connection kept alive counts as open until the client
// closes it or its idle time runs out.
bool MediaServer::WaitUntilIdle(int limit_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->idle.wait_for(lock, std::chrono::milliseconds(limit_ms),
                              [this] { return impl_->open_connections == 0; });
}

// Counts stalls since construction or the last ClearLog, so it returns at once if enough have
// already begun.
bool MediaServer::WaitForStalls(int count, int limit_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->stalled.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [&] { return impl_->stalls_begun >= count; });
}

// Returns a copy; requests still being answered appear in it with the bytes sent so far.
std::vector<RequestLogEntry> MediaServer::Log() const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->Settle(lock);
  return impl_->log;
}

// Fault settings and connection numbers carry on. Raising the epoch in the same locked step keeps
// answers in progress from writing to entries that no longer exist.
void MediaServer::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
  impl_->total_sent = 0;
  impl_->request_count = 0;
  impl_->stalls_begun = 0;
  ++impl_->log_epoch;
}

// Body bytes only; heads are left out.
int64_t MediaServer::TotalBytesSent() const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->Settle(lock);
  return impl_->total_sent;
}

// Needs no Settle, since requests are counted before their answer is sent.
int MediaServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->request_count;
}

}  // namespace testsupport
