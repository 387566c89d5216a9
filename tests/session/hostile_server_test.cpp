// SPDX-License-Identifier: GPL-2.0-or-later
// A client server that answers ranged requests badly, in both protocols: the
// run fails at once, and the server sees no request and sends no byte beyond
// what the run accounts for. In a session run the first request is answered
// properly, so the bad answer comes in the middle of the run; protocol 1 gets
// it from the first request on (with honest bytes before it, it may make its
// picture from those, which is fine but not what is tested here). Replies a
// server may rightly send ("Bytes" as the unit, "*" as the total) make the
// same preview as plain ones.
#include <cstdio>
#include <ostream>

#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

using testsupport::Fault;

constexpr const char* kFile = "h264_1080p.mkv";
constexpr int64_t kRunByteLimit = 8388608;
// Protocol 1 has no request counter of its own: a refused reply may still be
// followed by a seek or two of the demuxer, each a single request.
constexpr int kLegacyMaxRequests = 4;

struct HostileCase {
  const char* name;
  Fault::Kind kind;
  int64_t amount;
};

const HostileCase kCases[] = {
    {"ShortRange", Fault::kShortRange, 0},
    // Taken as the end of the file; the rest of the asked range is not asked for
    // again (one request per byte until the deadline before).
    {"ShortRangeWithoutTotal", Fault::kShortRangeNoTotal, 0},
    {"EmptyRange", Fault::kEmptyRange, 0},
    {"IcyMetadataChunked", Fault::kIcyChunked, 0},
    {"Unauthorized", Fault::kChallenge, 401},
    {"ProxyAuthRequired", Fault::kChallenge, 407},
    {"ContentLengthPastRange", Fault::kLongContentLength, 1 << 20},
    {"BodyPastRange", Fault::kLongBody, 1 << 20},
    // A longer range than asked, with the length and the body of that range.
    {"RangePastAskedEnd", Fault::kLongRange, 1 << 20},
};

enum class Protocol { kSession, kLegacy };

class HostileServer : public SessionTest,
                      public ::testing::WithParamInterface<std::tuple<HostileCase, Protocol>> {
 protected:
  // Waits for the server to finish every answer, so that its byte count is final.
  void ExpectServerSettled() {
    EXPECT_TRUE(server.WaitUntilIdle(10000));
    EXPECT_LE(server.TotalBytesSent(), kRunByteLimit);
  }
};

TEST_P(HostileServer, FailsAtOnceWithinTheRunsCounts) {
  const auto& [c, protocol] = GetParam();
  ServeMedia(kFile);
  server.SetFault(Fault{c.kind, c.amount, protocol == Protocol::kSession ? 1 : 0});
  const auto begun = std::chrono::steady_clock::now();
  std::string reply;
  if (protocol == Protocol::kSession) {
    ASSERT_EQ(Start(Token(1), kFile, 3000), "accepted\n");
    reply = WaitResult(Token(1));
  } else {
    ASSERT_EQ(Command("start/" + Token(1) + "/" + std::to_string(server.port()) + "/" +
                      ResourceId(kFile) + "/matroska/3000"),
              "accepted\n");
    reply = WaitResult(Token(1), "result/");
  }
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - begun)
                              .count();
  // "failed", not "timeout": the run ended well before its 5 s.
  EXPECT_EQ(reply, "failed\n");
  ExpectServerSettled();
  if (protocol == Protocol::kSession) {
    const nlohmann::json stats = Stats(Token(1));
    EXPECT_EQ(stats["failure"], "range") << stats.dump();
    EXPECT_EQ(stats["io_reads"], server.RequestCount()) << stats.dump();
    EXPECT_EQ(server.RequestCount(), 2);
    EXPECT_LE(stats["io_bytes"].get<int64_t>(), server.TotalBytesSent());
  } else {
    EXPECT_GE(server.RequestCount(), 1);
    EXPECT_LE(server.RequestCount(), kLegacyMaxRequests);
  }
  std::printf("%s %s: %s in %lld ms, %d requests, %lld bytes sent\n",
              protocol == Protocol::kSession ? "session" : "legacy", c.name,
              reply.substr(0, reply.size() - 1).c_str(), static_cast<long long>(elapsed_ms),
              server.RequestCount(), static_cast<long long>(server.TotalBytesSent()));
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileServer,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Protocol::kSession,
                                                              Protocol::kLegacy)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Protocol::kSession ? "_Session"
                                                                                 : "_Legacy");
                         });

// Forms of Content-Range a server may rightly send: the preview is the one a
// plain server gets, in both protocols.
struct FormCase {
  const char* name;
  Fault::Kind kind;
};

void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.name;
}

class RightlyFormedReply : public SessionTest,
                           public ::testing::WithParamInterface<std::tuple<FormCase, Protocol>> {
 protected:
  std::string PreviewReply(Protocol protocol, const std::string& token) {
    if (protocol == Protocol::kSession) {
      EXPECT_EQ(Start(token, kFile, 3000), "accepted\n");
      const std::string reply = WaitResult(token);
      EXPECT_EQ(Session("close/" + ResourceId(kFile)), "closing\n");
      return reply;
    }
    EXPECT_EQ(Command("start/" + token + "/" + std::to_string(server.port()) + "/" +
                      ResourceId(kFile) + "/matroska/3000"),
              "accepted\n");
    const std::string reply = WaitResult(token, "result/");
    EXPECT_EQ(Command("release/" + token), "released\n");
    return reply;
  }
};

TEST_P(RightlyFormedReply, PreviewsAsWithAPlainServer) {
  const auto& [c, protocol] = GetParam();
  ServeMedia(kFile);
  const Preview plain = ParsePreview(PreviewReply(protocol, Token(1)));
  ASSERT_TRUE(plain.ok);
  server.ClearLog();
  server.SetFault(Fault{c.kind, 0, 0});
  const Preview bent = ParsePreview(PreviewReply(protocol, Token(2)));
  ASSERT_TRUE(bent.ok);
  EXPECT_EQ(bent.ms, plain.ms);
  EXPECT_EQ(bent.jpeg, plain.jpeg);
  std::printf("%s %s: shown %lld ms, %d requests, %lld bytes sent\n",
              protocol == Protocol::kSession ? "session" : "legacy", c.name,
              static_cast<long long>(bent.ms), server.RequestCount(),
              static_cast<long long>(server.TotalBytesSent()));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RightlyFormedReply,
    ::testing::Combine(::testing::Values(FormCase{"CapitalUnit", Fault::kCapitalUnit},
                                         FormCase{"UnknownTotal", Fault::kUnknownTotal}),
                       ::testing::Values(Protocol::kSession, Protocol::kLegacy)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Protocol::kSession ? "_Session" : "_Legacy");
    });

}  // namespace
}  // namespace sessiontest
