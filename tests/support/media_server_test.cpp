// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/refusing_port.h"

namespace testsupport {
namespace {

// Drives a live loopback server through raw sockets, so that the exact header lines and body bytes
// on the wire can be compared with known content. The fixture serves one patterned resource. A
// test builds request text with Get, sends it over a fresh connection with Fetch, picks the answer
// apart with Status, HasHeader and Body, and often compares the result with the server's own log.
// Fetch reads until the server closes, so its requests must carry "Connection: close", or the read
// would block. The parameterized suites keep one table row per range form or fault. The last tests
// cover server shutdown, log reset, other loopback addresses and a refusing port.
constexpr const char* kPath = "/00112233445566778899aabbccddeeff";
constexpr int64_t kSize = 300000;
using Range = std::pair<int64_t, int64_t>;

std::string MakeContent(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  // The i / 251 term shifts the pattern, so that offsets 256 apart differ: byte 0 is 0, while byte
  // 256 is 1792 + 1, which is 1 modulo 256. Without it the content would repeat every 256 bytes
  // and a range served from the wrong offset could still match.
  for (int64_t i = 0; i < size; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// A bare client connection: sends raw request text, reads raw answers.
class Connection {
 public:
  explicit Connection(int port, const char* host = "127.0.0.1")
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host, &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The outcome is stored rather than asserted, because some tests expect the connection to be
    // refused.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Connection() { close(fd_); }
  bool connected() const { return connected_; }

  void Send(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program. A partial send fails the assertion too. ASSERT_EQ leaves only
    // this function, so the caller carries on after a failure.
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Everything until the server closes the connection.
  std::string ReadToClose() {
    std::string out;
    char chunk[65536];
    // Both an orderly close (0) and a socket error (-1) end the loop, and whatever arrived before
    // is kept. The fault tests rely on this to measure truncated bodies.
    ssize_t n;
    while ((n = recv(fd_, chunk, sizeof(chunk), 0)) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
  }
  // One answer with a Content-Length body; nullopt when the connection closes first.
  std::optional<std::string> ReadAnswer() {
    std::string out;
    char c;
    // The head is read one byte at a time so that nothing after the blank line is consumed before
    // the body length is known.
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (recv(fd_, &c, 1, 0) != 1) return std::nullopt;
      out += c;
    }
    const size_t at = out.find("Content-Length: ");
    if (at == std::string::npos) return out;
    // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the digits.
    size_t left = std::stoul(out.substr(at + 16));
    while (left > 0) {
      char chunk[65536];
      // Capping the read at what is left keeps the start of a following answer on a kept-alive
      // connection in the socket.
      const ssize_t n = recv(fd_, chunk, std::min(left, sizeof(chunk)), 0);
      if (n <= 0) return std::nullopt;
      out.append(chunk, static_cast<size_t>(n));
      left -= static_cast<size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Each line in extra_headers must bring its own "\r\n", since the text is pasted in directly
// before the Connection header.
std::string Get(const std::string& path, const std::string& extra_headers = "",
                const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Connection: close\r\n\r\n";
}

std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}
int Status(const std::string& answer) {
  // In "HTTP/1.1 206" the code starts after nine characters and ends at twelve. An empty answer
  // gives 0, the same value the log holds when no status line was sent.
  return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}
bool HasHeader(const std::string& answer, const std::string& line) {
  // The + 2 keeps the line break that ends the last header, so that header can match as well. The
  // whole line must match, case included. Without a blank line, npos + 2 wraps to 1 and the result
  // is false.
  return answer.substr(0, answer.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") !=
         std::string::npos;
}

class MediaServerTest : public ::testing::Test {
 protected:
  // server_ is already constructed when the body runs, although it is declared after content_.
  // Each test gets its own fixture, so its log starts empty.
  MediaServerTest() : content_(MakeContent(kSize)) { server_.ServeBytes(kPath, content_); }

  std::string Fetch(const std::string& request) {
    Connection connection(server_.port());
    // ASSERT_TRUE cannot be used here, because it needs a function returning void.
    EXPECT_TRUE(connection.connected());
    connection.Send(request);
    return connection.ReadToClose();
  }

  std::string content_;
  MediaServer server_;
};

struct RangeCase {
  const char* name;
  const char* range_header;  // "" for none
  int status;
  int64_t first;  // body = content[first, first + length)
  int64_t length;
  const char* content_range;  // "" for none
  // The range as requested, before clamping: "bytes=299995-400000" logs 400000 as its end though
  // only 5 bytes are sent. Empty when the server ignores the header.
  std::optional<Range> logged;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << c.name;
}

class MediaServerRangeTest : public MediaServerTest,
                             public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MediaServerRangeTest, AnswersWithExactBytes) {
  const RangeCase& c = GetParam();
  // An empty range_header leaves the Range line out altogether instead of sending one without a
  // value.
  const std::string extra = *c.range_header ? std::string("Range: ") + c.range_header + "\r\n" : "";
  const std::string answer = Fetch(Get(kPath, extra));

  EXPECT_EQ(Status(answer), c.status);
  EXPECT_EQ(Body(answer),
            content_.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)));
  EXPECT_TRUE(HasHeader(answer, "Content-Length: " + std::to_string(c.length)))
      << answer.substr(0, 300);
  if (*c.content_range) {
    EXPECT_TRUE(HasHeader(answer, std::string("Content-Range: ") + c.content_range));
  }
  if (c.status / 100 == 2) {
    EXPECT_TRUE(HasHeader(answer, "Accept-Ranges: bytes"));
  }

  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, kPath);
  EXPECT_EQ(log[0].range, c.logged);
  EXPECT_EQ(log[0].status, c.status);
  EXPECT_EQ(log[0].bytes_sent, c.length);
  EXPECT_EQ(server_.TotalBytesSent(), c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, MediaServerRangeTest,
    ::testing::Values(
        RangeCase{"closed", "bytes=10-19", 206, 10, 10, "bytes 10-19/300000", Range(10, 19)},
        RangeCase{"open_ended", "bytes=299990-", 206, 299990, 10, "bytes 299990-299999/300000",
                  Range(299990, -1)},
        RangeCase{"end_clamped", "bytes=299995-400000", 206, 299995, 5,
                  "bytes 299995-299999/300000", Range(299995, 400000)},
        RangeCase{"single_byte", "bytes=0-0", 206, 0, 1, "bytes 0-0/300000", Range(0, 0)},
        RangeCase{"none", "", 200, 0, kSize, "", std::nullopt},
        RangeCase{"past_end", "bytes=300000-", 416, 0, 0, "bytes */300000", Range(300000, -1)},
        RangeCase{"suffix_ignored", "bytes=-5", 200, 0, kSize, "", std::nullopt},
        RangeCase{"reversed_ignored", "bytes=9-3", 200, 0, kSize, "", std::nullopt},
        RangeCase{"several_ignored", "bytes=0-1,5-6", 200, 0, kSize, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaServerTest, StreamsFilesAndAnswersHead) {
  const std::string file = ::testing::TempDir() + "media_server_test.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server opens it.
  std::ofstream(file, std::ios::binary) << content_;
  server_.Serve("/file", file);

  EXPECT_EQ(Body(Fetch(Get("/file", "Range: bytes=100000-\r\n"))), content_.substr(100000));
  const std::string head = Fetch(Get("/file", "", "HEAD"));
  EXPECT_EQ(Status(head), 200);
  // HEAD announces the full 300,000 bytes but carries no body, so the log must count 0 bytes sent
  // for it.
  EXPECT_TRUE(HasHeader(head, "Content-Length: 300000"));
  EXPECT_EQ(Body(head), "");
  EXPECT_EQ(Status(Fetch(Get("/missing"))), 404);

  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].bytes_sent, kSize - 100000);
  EXPECT_EQ(log[1].bytes_sent, 0);
  EXPECT_EQ(log[2].status, 404);
  std::remove(file.c_str());
}

TEST_F(MediaServerTest, NumbersConnectionsAndKeepsThemAliveOnRequest) {
  Connection connection(server_.port());
  // Without "Connection: close" the server leaves the connection open, so this answer has to be
  // read by its length with ReadAnswer; ReadToClose would wait for an end that does not come.
  const std::string keep = "GET " + std::string(kPath) + " HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n";
  connection.Send(keep);
  const auto first = connection.ReadAnswer();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(HasHeader(*first, "Connection: keep-alive"));
  connection.Send(Get(kPath, "Range: bytes=4-7\r\n"));
  const std::string second = connection.ReadToClose();
  EXPECT_TRUE(HasHeader(second, "Connection: close"));
  EXPECT_EQ(Body(second), content_.substr(4, 4));
  Fetch(Get(kPath, "Range: bytes=0-0\r\n"));

  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 3u);
  // The first two requests shared one socket, while Fetch opened a new one for the third.
  EXPECT_EQ(log[0].connection_id, log[1].connection_id);
  EXPECT_NE(log[1].connection_id, log[2].connection_id);
}

struct FaultCase {
  const char* name;
  Fault fault;
  int status;        // logged
  int64_t received;  // body bytes the client gets
};
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class MediaServerFaultTest : public MediaServerTest,
                             public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MediaServerFaultTest, AppliesFaultAfterNormalRequests) {
  const FaultCase& c = GetParam();
  Fault fault = c.fault;
  // Overrides the 0 in the table: the first request after SetFault is served normally and the
  // second meets the fault.
  fault.after_requests = 1;
  server_.SetFault(fault);
  const std::string request = Get(kPath, "Range: bytes=1000-1999\r\n");

  EXPECT_EQ(Body(Fetch(request)), content_.substr(1000, 1000)) << "first request is served";
  const std::string answer = Fetch(request);
  EXPECT_EQ(static_cast<int64_t>(Body(answer).size()), c.received);
  EXPECT_EQ(Status(answer), c.status);
  if (c.fault.kind != Fault::kCloseEarly) {
    // The header promises the full 1000 bytes even for short_body, where only 700 arrive. The
    // answers with other statuses announce 0.
    EXPECT_TRUE(HasHeader(answer, "Content-Length: " + std::to_string(c.status == 206 ? 1000 : 0)));
  }

  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].status, c.status);
  EXPECT_EQ(log[1].bytes_sent, c.received);
  EXPECT_EQ(server_.TotalBytesSent(), 1000 + c.received);

  if (c.fault.kind == Fault::kRedirect) {
    EXPECT_TRUE(
        HasHeader(answer, "Location: http://127.0.0.2:" + std::to_string(server_.port()) + kPath))
        << answer;
    // The fault stays in force after its first use, so the next request is redirected again, now
    // to the new base.
    server_.SetRedirectBase("http://127.0.0.3:8080");
    EXPECT_TRUE(HasHeader(Fetch(request), std::string("Location: http://127.0.0.3:8080") + kPath));
  }
}

// The requested range is 1000 bytes long, so short_body leaves 1000 - 300 = 700. The stalls only
// delay the answer and still deliver all 1000.
INSTANTIATE_TEST_SUITE_P(
    Faults, MediaServerFaultTest,
    ::testing::Values(FaultCase{"short_body", Fault{Fault::kShortBody, 300, 0}, 206, 700},
                      FaultCase{"stall_before_headers", Fault{Fault::kStallBeforeHeaders, 100, 0},
                                206, 1000},
                      FaultCase{"stall_mid_body", Fault{Fault::kStallMidBody, 100, 0}, 206, 1000},
                      FaultCase{"error_status", Fault{Fault::kErrorStatus, 503, 0}, 503, 0},
                      FaultCase{"close_early", Fault{Fault::kCloseEarly, 0, 0}, 0, 0},
                      FaultCase{"redirect", Fault{Fault::kRedirect, 302, 0}, 302, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The ranged answers that bend only the Content-Range header (and, for a
// longer range, the length and body that go with it).
TEST_F(MediaServerTest, BendsTheContentRange) {
  struct Case {
    Fault fault;
    const char* range;
    std::string content_range;
    std::string body;
  };
  const std::string total = "/" + std::to_string(kSize);
  // kLongRange adds 500 to the last byte: 1999 becomes 2499, giving 1500 bytes. The open range
  // ends at 299999, so it becomes 300499, with 1000 real bytes before the padding.
  const Case cases[] = {
      {Fault{Fault::kLongRange, 500, 0}, "1000-1999", "bytes 1000-2499" + total,
       content_.substr(1000, 1500)},
      // Past the end of the resource too: zeros.
      {Fault{Fault::kLongRange, 500, 0}, "299000-", "bytes 299000-300499" + total,
       content_.substr(299000) + std::string(500, '\0')},
      {Fault{Fault::kCapitalUnit, 0, 0}, "1000-1999", "Bytes 1000-1999" + total,
       content_.substr(1000, 1000)},
      {Fault{Fault::kUnknownTotal, 0, 0}, "1000-1999", "bytes 1000-1999/*",
       content_.substr(1000, 1000)},
  };
  for (const Case& c : cases) {
    server_.SetFault(c.fault);
    const std::string answer = Fetch(Get(kPath, std::string("Range: bytes=") + c.range + "\r\n"));
    EXPECT_EQ(Status(answer), 206) << c.content_range;
    EXPECT_TRUE(HasHeader(answer, "Content-Range: " + c.content_range)) << c.content_range << "\n"
                                                                        << answer.substr(0, 300);
    EXPECT_TRUE(HasHeader(answer, "Content-Length: " + std::to_string(c.body.size())))
        << c.content_range;
    EXPECT_EQ(Body(answer), c.body) << c.content_range;
  }
}

TEST(MediaServerLifetimeTest, DestructionEndsStalledAnswersPromptly) {
  using Clock = std::chrono::steady_clock;
  auto server = std::make_unique<MediaServer>();
  server->ServeBytes(kPath, MakeContent(1000));
  std::string received = "unset";
  for (Fault::Kind stall : {Fault::kStallBeforeHeaders, Fault::kStallMidBody}) {
    server->SetFault(Fault{stall, 60000, 0});
    Connection connection(server->port());
    connection.Send(Get(kPath));
    // The answer is in its stall (after the first 500 bytes, for a mid-body one).
    ASSERT_TRUE(server->WaitForStalls(1, 20000));
    ASSERT_EQ(server->RequestCount(), 1);
    std::thread client([&] { received = connection.ReadToClose(); });
    const auto start = Clock::now();
    server.reset();
    const auto took = Clock::now() - start;
    // The join must precede the use of received, which the client thread writes, and it keeps
    // connection alive until that thread is done.
    client.join();
    EXPECT_LT(took, std::chrono::seconds(2)) << "the stall is 60 s";
    EXPECT_EQ(Body(received).size(), stall == Fault::kStallMidBody ? 500u : 0u);
    // A new server starts its stall and request counts at zero, so the next round waits for its
    // own stall.
    server = std::make_unique<MediaServer>();
    server->ServeBytes(kPath, MakeContent(1000));
  }
}

TEST_F(MediaServerTest, ClearLogResetsCounts) {
  Fetch(Get(kPath, "Range: bytes=0-99\r\n"));
  EXPECT_EQ(server_.RequestCount(), 1);
  EXPECT_EQ(server_.TotalBytesSent(), 100);
  server_.ClearLog();
  EXPECT_TRUE(server_.Log().empty());
  EXPECT_EQ(server_.RequestCount(), 0);
  EXPECT_EQ(server_.TotalBytesSent(), 0);
}

TEST(MediaServerAddressTest, ListensOnAnotherLoopbackAddress) {
  MediaServer other("127.0.0.2");
  other.ServeBytes(kPath, "0123456789");
  EXPECT_EQ(other.Url(kPath), "http://127.0.0.2:" + std::to_string(other.port()) + kPath);
  Connection connection(other.port(), "127.0.0.2");
  ASSERT_TRUE(connection.connected());
  connection.Send(Get(kPath, "Range: bytes=2-4\r\n"));
  EXPECT_EQ(Body(connection.ReadToClose()), "234");
  EXPECT_FALSE(Connection(other.port(), "127.0.0.1").connected());
}

TEST(RefusingPortTest, RefusesConnections) {
  // The object must outlive the connection attempt, because its bound but non-listening socket is
  // what reserves the port.
  const RefusingPort refusing;
  Connection connection(refusing.port());
  EXPECT_FALSE(connection.connected());
}

}  // namespace
}  // namespace testsupport
