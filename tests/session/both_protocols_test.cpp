// SPDX-License-Identifier: GPL-2.0-or-later
// What both protocols share end to end: the add-on talks to the client's server
// on 127.0.0.1 and nowhere else (no redirect followed, no proxy of the
// environment used), and a stalled server ends the run at its deadline.
#include "tests/session/session_fixture.h"
#include "tests/support/scoped_env.h"

namespace sessiontest {
namespace {

enum class Protocol { kSession, kLegacy };

class BothProtocols : public SessionTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  bool session() const { return GetParam() == Protocol::kSession; }
  // Starts a preview of `name` at time_ms; returns the start's reply.
  std::string StartAt(const std::string& token, const std::string& name, int64_t time_ms) {
    if (session()) return Start(token, name, time_ms);
    return Command("start/" + token + "/" + std::to_string(server.port()) + "/" + ResourceId(name) +
                   "/matroska/" + std::to_string(time_ms));
  }
  std::string Result(const std::string& token) {
    return WaitResult(token, session() ? "session/result/" : "result/");
  }
};

TEST_P(BothProtocols, RedirectIsAnUnusableAnswer) {
  testsupport::MediaServer elsewhere("127.0.0.2");
  const std::string r = ServeMedia("h264_small.mkv");
  elsewhere.Serve("/" + r, MediaPath("h264_small.mkv"));
  server.SetRedirectBase("http://127.0.0.2:" + std::to_string(elsewhere.port()));
  server.SetFault({testsupport::Fault::kRedirect, 302, 0});
  ASSERT_EQ(StartAt(Token(1), "h264_small.mkv", 0), "accepted\n");
  const std::string reply = Result(Token(1));
  EXPECT_TRUE(reply == "failed\n") << reply.substr(0, 12);
  EXPECT_EQ(elsewhere.RequestCount(), 0);
  if (session()) {
    const nlohmann::json s = Stats(Token(1));
    EXPECT_EQ(s["failure"], "range");
    EXPECT_EQ(s["phase"], "open");
  }
}

TEST_P(BothProtocols, ProxyOfTheEnvironmentIsNotUsed) {
  testsupport::MediaServer proxy;
  const testsupport::ScopedEnv http_proxy("http_proxy", proxy.Url("/"));
  const testsupport::ScopedEnv no_proxy("no_proxy", std::nullopt);
  ServeMedia("h264_small.mkv");
  ASSERT_EQ(StartAt(Token(1), "h264_small.mkv", 5000), "accepted\n");
  const Preview p = ParsePreview(Result(Token(1)));
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 4000);
  EXPECT_EQ(proxy.RequestCount(), 0);
}

TEST_P(BothProtocols, StalledServerTimesOutAtTheDeadline) {
  ServeMedia("h264_small.mkv");
  // A stall far past the 5-s deadline: a run that waited for it would take 30 s.
  server.SetFault({testsupport::Fault::kStallBeforeHeaders, 30000, 0});
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(StartAt(Token(1), "h264_small.mkv", 0), "accepted\n");
  EXPECT_EQ(Result(Token(1)), "timeout\n");
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(15));
  if (session()) {
    const nlohmann::json s = Stats(Token(1));
    EXPECT_EQ(s["failure"], "timeout");
    EXPECT_EQ(s["phase"], "open");
    EXPECT_GE(s["elapsed_us"].get<int64_t>(), 5000000);
    EXPECT_LT(s["elapsed_us"].get<int64_t>(), 15000000);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, BothProtocols,
                         ::testing::Values(Protocol::kSession, Protocol::kLegacy),
                         [](const auto& info) {
                           return std::string(info.param == Protocol::kSession ? "session"
                                                                               : "legacy");
                         });

}  // namespace
}  // namespace sessiontest
