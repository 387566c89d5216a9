// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzz target: what the client's server answers to a ranged request. A small
// loopback server (one thread, one connection at a time) serves a tiny real
// video; the input decides how many requests get an honest answer and what
// every later request gets back: its bytes go out as the whole answer (status
// line, headers, body), with these placeholders filled in for the request at
// hand: "$A" first byte asked, "$B" last byte asked, "$N" length asked, "$T"
// size of the video, "$D" the asked bytes of the video. A session start run
// (open, seek, decode, picture) then reads the video through the session reader
// over real HTTP. The run must end within its deadline and limits, and the
// server must have seen exactly as many connections as the run counted reads.
//
// Input: byte 0 = honest answers before the fuzzed one (0-3); the rest is the
// answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "pipeline/preview_image.h"
#include "pipeline/run_stats.h"
#include "pipeline/video_decoder.h"
#include "session_engine/frame_choice.h"
#include "session_engine/open_media.h"
#include "session_engine/ranged_reader.h"
#include "session_engine/stats_report.h"
#include "tests/support/reply_kind.h"

namespace {

constexpr int64_t kRunLimitNs = 5000000000;
constexpr int kHeadLimit = 16384;
constexpr int kIoWaitMs = 2000;  // the server drops a client that is silent this long

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "session_reply_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

// What the server answers, set by the fuzzing thread between runs. Fields
// other than the counters are written only while no run is going on; the
// counters are written by the server thread and read under the mutex.
struct Script {
  std::mutex mutex;
  std::string video;    // the served resource
  std::string reply;    // the fuzzed answer, placeholders unfilled
  int honest = 0;       // requests answered properly before the fuzzed answer
  int connections = 0;  // connections taken since the input began
};
Script script;

// Sync's meeting point: the fuzzing thread asks (a count, and a byte down the
// wake pipe), the server thread answers once it has taken every connection
// queued on its listener.
struct Drain {
  std::mutex mutex;
  std::condition_variable done;
  uint64_t asked = 0;     // written by the fuzzing thread
  uint64_t answered = 0;  // written by the server thread
  int wake[2] = {-1, -1};
};
Drain drain;

// poll() of one descriptor that outlasts signals: libFuzzer's timer signal
// (SIGALRM, installed without SA_RESTART) must not pass for a silent peer.
int PollOne(int fd, short events, int wait_ms) {
  pollfd p{fd, events, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

std::string Fill(const std::string& text, int64_t first, int64_t last, const std::string& video) {
  std::string out;
  out.reserve(text.size());
  const int64_t size = static_cast<int64_t>(video.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char key = text[i + 1];
    if (key == 'A') {
      out += std::to_string(first);
    } else if (key == 'B') {
      out += std::to_string(last);
    } else if (key == 'N') {
      out += std::to_string(last - first + 1);
    } else if (key == 'T') {
      out += std::to_string(size);
    } else if (key == 'D') {
      if (first >= 0 && first < size) {
        out.append(video, static_cast<size_t>(first),
                   static_cast<size_t>(std::min(last, size - 1) - first + 1));
      }
    } else {
      out += text[i];
      continue;
    }
    ++i;
  }
  return out;
}

// "Range: bytes=a-b" of a request head; (-1, -1) without one.
void ParseRange(const std::string& head, int64_t& first, int64_t& last) {
  first = last = -1;
  const size_t at = head.find("Range: bytes=");
  if (at == std::string::npos) return;
  long long a = -1, b = -1;
  if (std::sscanf(head.c_str() + at + 13, "%lld-%lld", &a, &b) == 2) {
    first = a;
    last = b;
  }
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    if (PollOne(fd, POLLOUT, kIoWaitMs) <= 0) return false;
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one request head and answers it. Every connection is counted, with or
// without a request in it.
void Answer(int fd) {
  std::string head;
  char chunk[4096];
  bool complete = true;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    const ssize_t n = PollOne(fd, POLLIN, kIoWaitMs) > 0 ? recv(fd, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) {
      complete = false;
      break;
    }
    head.append(chunk, static_cast<size_t>(n));
  }
  int index;
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    index = script.connections++;
  }
  if (!complete) return;
  int64_t first, last;
  ParseRange(head, first, last);
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    const int64_t size = static_cast<int64_t>(script.video.size());
    if (index < script.honest && first >= 0 && first <= last && last < size) {
      reply = Fill(
          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes $A-$B/$T\r\n"
          "Content-Length: $N\r\nConnection: close\r\n\r\n$D",
          first, last, script.video);
    } else {
      reply = Fill(script.reply, first, last, script.video);
    }
  }
  SendAll(fd, reply);
}

// Takes one queued connection and answers it; false once none is queued.
bool TakeOne(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errno == EINTR || errno == ECONNABORTED;
  Answer(fd);
  shutdown(fd, SHUT_WR);
  close(fd);
  return true;
}

// The server thread: serves for the whole process, one connection at a time,
// and drains the listener's queue when Sync asks.
void Serve(int listener) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {drain.wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    if ((p[1].revents & POLLIN) != 0) {
      char bytes[64];
      if (read(drain.wake[0], bytes, sizeof bytes) <= 0) continue;
      uint64_t asked;
      {
        std::lock_guard<std::mutex> lock(drain.mutex);
        asked = drain.asked;
      }
      while (TakeOne(listener)) {
      }
      std::lock_guard<std::mutex> lock(drain.mutex);
      drain.answered = asked;
      drain.done.notify_all();
    } else if ((p[0].revents & POLLIN) != 0) {
      TakeOne(listener);
    }
  }
}

int StartServer() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("server", "cannot listen on 127.0.0.1");
  }
  if (pipe2(drain.wake, O_CLOEXEC) != 0) Fail("server", "no wake pipe");
  std::thread(Serve, listener).detach();
  return ntohs(address.sin_port);
}

int server_port = 0;

// Returns once the server has answered every connection made before. A run's
// connections are on the listener's queue once their connect has returned, so
// draining the queue takes them all; the harness opens no connection of its
// own, which would only add to the sockets waiting in TIME_WAIT.
void Sync() {
  std::unique_lock<std::mutex> lock(drain.mutex);
  const uint64_t ticket = ++drain.asked;
  lock.unlock();
  ssize_t written;
  do {
    written = write(drain.wake[1], "s", 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) Fail("server", std::string("cannot wake it: ") + std::strerror(errno));
  lock.lock();
  if (!drain.done.wait_for(lock, std::chrono::seconds(30),
                           [ticket] { return drain.answered >= ticket; })) {
    Fail("server", "did not drain its queue");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  std::ifstream file(VELMORIN_FUZZ_REPLY_VIDEO, std::ios::binary);
  script.video.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (script.video.empty()) Fail("no video", VELMORIN_FUZZ_REPLY_VIDEO);
  server_port = StartServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.honest = data[0] % 4;
    script.reply.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    script.connections = 0;
  }

  std::atomic<bool> cancel{false};
  preview::PreviewRequest request;
  request.token = "00000000000000000000000000000001";
  request.resource_id = "0123456789abcdef0123456789abcdef";
  request.container = "matroska";
  request.url = "http://127.0.0.1:" + std::to_string(server_port) + "/" + request.resource_id;
  request.size = static_cast<int64_t>(script.video.size());
  std::unique_ptr<preview::OpenMedia> media =
      preview::MakeOpenMedia(request, cancel, preview::TakeNextGeneration());

  preview::RunStats stats;
  const int64_t begun = preview::SteadyNowNs();
  media->control.deadline = begun + kRunLimitNs;
  media->reader.stats = &stats;
  try {
    preview::OpenInput(*media, stats);
    preview::OpenDecoder(media->media, media->stream_index, &stats);
    preview::FindPreviewFrame(*media, 1000, stats);
    stats.phase = preview::phase::kImage;
    const std::string result =
        preview::MakePreviewResult(media->media, media->stream_index, media->control,
                                   preview::PictureTime{false, stats.actual_ms});
    if (!testsupport::IsPreviewResult(result)) Fail("malformed preview result", result);
  } catch (...) {
    if (stats.failure == preview::failure::kNone) stats.failure = preview::failure::kDecode;
  }
  media->reader.stats = nullptr;
  media.reset();
  const int64_t ended = preview::SteadyNowNs();
  const bool stopped = ended >= begun + kRunLimitNs;

  const std::string report = preview::BuildStatsReport(stats, (ended - begun) / 1000);
  if (!testsupport::IsStatsLine(report)) Fail("malformed statistics line", report);
  // Within its deadline, give or take one interrupted network wait.
  if (ended - begun > kRunLimitNs + 1000000000) Fail("run past its deadline", report);
  if (stats.io_reads > preview::RangedReader::kMaxRunRequests ||
      stats.io_bytes > preview::RangedReader::kMaxRunBytes) {
    Fail("run past its limits", report);
  }

  // Every connection the server took is one counted read. A read stopped by the
  // deadline may have been counted without connecting.
  Sync();
  std::lock_guard<std::mutex> lock(script.mutex);
  const int64_t seen = script.connections;
  if (seen != stats.io_reads && !(stopped && seen == stats.io_reads - 1)) {
    Fail("requests the server saw differ from io_reads", std::to_string(seen) + " seen; " + report);
  }
  return 0;
}
