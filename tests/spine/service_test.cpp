// SPDX-License-Identifier: GPL-2.0-or-later
// The command language through the service object: routing, length limits,
// capability documents, validation and the job life cycle of both protocols.
// Runs that need media point at a port that refuses connections (fails fast)
// or one that never answers (stays running until cancelled).
#include <gtest/gtest.h>

#include "protocol/service.h"
#include "tests/spine/command_fixture.h"

namespace {

using namespace spinetest;

class ServiceTest : public ::testing::Test {
 protected:
  std::string Cmd(const std::string& text) { return service.HandleCommand(kPrefix + text); }
  std::string Session(const std::string& text) { return Cmd("session/" + text); }
  std::string SessionStart(const std::string& token, int port, const std::string& extra = "") {
    return Session("start/" + token + "/" + std::to_string(port) + "/" + kR + "/matroska/0/1000" +
                   extra);
  }
  std::string LegacyStart(const std::string& token, int port) {
    return Cmd("start/" + token + "/" + std::to_string(port) + "/" + kR + "/matroska/0");
  }
  std::string WaitSession(const std::string& token) {
    return PollUntilDone([&] { return Session("result/" + token); });
  }
  std::string WaitLegacy(const std::string& token) {
    return PollUntilDone([&] { return Cmd("result/" + token); });
  }

  preview::Service service;
};

TEST_F(ServiceTest, CapabilityDocumentsByteForByte) {
  const std::string legacy = Cmd("capabilities/");
  const std::string session = Session("capabilities/");
  EXPECT_EQ(legacy,
            "{\"protocol\":1,\"session_protocol\":2,\"codecs\":[\"h264\",\"hevc\"],\"max_width\":"
            "384,\"max_height\":216,\"experimental\":true}\n");
  EXPECT_EQ(legacy.size(), 114u);
  EXPECT_EQ(session,
            "{\"protocol\":2,\"persistent\":true,\"indexed_io\":true,\"prepare\":true,\"index_"
            "lease\":true,\"experimental\":true}\n");
  EXPECT_EQ(session.size(), 105u);
  // Not the capability command: nothing exists to answer them.
  EXPECT_EQ(Cmd("capabilities"), "missing\n");
  EXPECT_EQ(Session("capabilities"), "missing\n");
  EXPECT_EQ(Cmd("capabilities//"), "missing\n");
}

TEST_F(ServiceTest, MalformedUrls) {
  EXPECT_EQ(service.HandleCommand(""), "invalid\n");
  EXPECT_EQ(service.HandleCommand("velmorinpreviewqueltaarch64:/"), "invalid\n");
  EXPECT_EQ(service.HandleCommand("Velmorinpreviewqueltaarch64://capabilities/"), "invalid\n");
  EXPECT_EQ(service.HandleCommand("http://capabilities/"), "invalid\n");
  // The prefix alone is neither capabilities nor creating.
  EXPECT_EQ(service.HandleCommand(kPrefix), "missing\n");
  EXPECT_EQ(service.HandleCommand(kPrefix + "session/"), "missing\n");
  // Any 265-character URL, whatever it holds.
  const std::string capabilities = kPrefix + "capabilities/";
  EXPECT_EQ(service.HandleCommand(capabilities + std::string(265 - capabilities.size(), 'x')),
            "invalid\n");
  // A result before any start creates nothing.
  EXPECT_EQ(Session("result/" + kT), "missing\n");
  EXPECT_EQ(Cmd("result/" + kT), "missing\n");
}

TEST_F(ServiceTest, LengthLimitsDecideWhetherAnEngineIsReplaced) {
  // A finished legacy job holds a stored result.
  ASSERT_EQ(LegacyStart(kT, RefusingPort()), "accepted\n");
  ASSERT_EQ(WaitLegacy(kT), "failed\n");

  // 265 characters: refused before routing, the legacy job stays.
  const std::string head = kPrefix + "session/start/";
  EXPECT_EQ(service.HandleCommand(head + std::string(265 - head.size(), '1')), "invalid\n");
  EXPECT_EQ(Cmd("result/" + kT), "failed\n");
  // 264 characters: routed; the session start replaces the idle legacy job and
  // is then refused by the session handler.
  EXPECT_EQ(service.HandleCommand(head + std::string(264 - head.size(), '1')), "invalid\n");
  EXPECT_EQ(Cmd("result/" + kT), "missing\n");

  // A legacy start URL of 257..264 characters creates the legacy job, which
  // then refuses it (its own limit is 256).
  const std::string legacy_head = kPrefix + "start/";
  EXPECT_EQ(service.HandleCommand(legacy_head + std::string(257 - legacy_head.size(), '1')),
            "invalid\n");
  EXPECT_EQ(Cmd("result/" + kT), "missing\n");             // a legacy job answers now
  EXPECT_EQ(service.HandleCommand(kPrefix), "invalid\n");  // legacy handler: too few parts
  EXPECT_EQ(Session("result/" + kT), "missing\n");         // session engine is gone
}

TEST_F(ServiceTest, SessionStartValidation) {
  const std::string base = "start/" + kT + "/";
  const struct {
    std::string text;
    const char* reply;
  } cases[] = {
      {base + "8080/" + kR + "/matroska/0/15", "invalid\n"},
      {base + "8080/" + kR + "/matroska/0", "invalid\n"},
      {base + "8080/" + kR + "/matroska/0/16/", "invalid\n"},
      {base + "8080/" + kR + "/matroska/0/1000000000000", "invalid\n"},
      {"start/" + kT.substr(1) + "/8080/" + kR + "/matroska/0/16", "invalid\n"},
      {"prepare/" + kT + "/8080/" + kR + "/matroska/5/16", "invalid\n"},
      {"lease/" + kR + "/0", "invalid\n"},
      {"lease/" + kR, "invalid\n"},
      {"result/" + kT + "/", "invalid\n"},
      {"stats", "invalid\n"},
      {"bogus/" + kT, "invalid\n"},
      {"lease/" + kR + "/1", "missing\n"},
      {"close/" + kR, "missing\n"},
      {"result/" + kT, "missing\n"},
      {"stats/" + kT, "missing\n"},
      {"cancel/" + kT, "missing\n"},
      {"release/" + kT, "missing\n"},
      {base + "08080/" + kR + "/matroska/604800000/999999999999", "accepted\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Session(c.text), c.reply) << c.text;
}

// The components both start commands share; the legacy form is the session
// form without the size. Each case gets a service of its own, since an
// accepted start holds a job.
TEST(StartValidation, SameRulesInBothProtocols) {
  const struct {
    std::string port, resource, container, time;
    const char* reply;
  } cases[] = {
      {"1023", kR, "matroska", "0", "invalid\n"},
      {"1024", kR, "matroska", "0", "accepted\n"},
      {"65535", kR, "mov", "0", "accepted\n"},
      {"65536", kR, "matroska", "0", "invalid\n"},
      {"08080", kR, "matroska", "0", "accepted\n"},
      {"", kR, "matroska", "0", "invalid\n"},
      {"8080", kR.substr(1), "matroska", "0", "invalid\n"},
      {"8080", "00112233445566778899AABBCCDDEEFF", "matroska", "0", "invalid\n"},
      {"8080", kR, "mp4", "0", "invalid\n"},
      {"8080", kR, "MOV", "0", "invalid\n"},
      {"8080", kR, "mov", "604800000", "accepted\n"},
      {"8080", kR, "mov", "604800001", "invalid\n"},
      {"8080", kR, "mov", "-1", "invalid\n"},
  };
  for (const auto& c : cases) {
    const std::string legacy =
        "start/" + kT + "/" + c.port + "/" + c.resource + "/" + c.container + "/" + c.time;
    for (const std::string& text : {"session/" + legacy + "/1000", legacy}) {
      preview::Service service;
      EXPECT_EQ(service.HandleCommand(kPrefix + text), c.reply) << text;
    }
  }
}

TEST_F(ServiceTest, SessionJobLifeCycle) {
  const int refused = RefusingPort();
  ASSERT_EQ(SessionStart(kT, refused), "accepted\n");
  EXPECT_EQ(SessionStart(kT, refused), "invalid\n");  // the token is current
  EXPECT_EQ(WaitSession(kT), "failed\n");
  const std::string stats = Session("stats/" + kT);
  EXPECT_NE(stats.find("\"phase\":\"open\",\"failure\":\"range\"}\n"), std::string::npos) << stats;
  // prepare while a finished job is held: busy, unless the command itself is
  // malformed, which a retry would not cure.
  const std::string port = std::to_string(refused);
  EXPECT_EQ(Session("prepare/" + kT2 + "/" + port + "/" + kR + "/mov/0/100"), "busy\n");
  for (const std::string& malformed : {
           "prepare/" + kT2 + "/1023/" + kR + "/mov/0/100",
           "prepare/" + kT2 + "/" + port + "/" + kR.substr(1) + "/mov/0/100",
           "prepare/" + kT2 + "/" + port + "/" + kR + "/mp4/0/100",
           "prepare/" + kT2 + "/" + port + "/" + kR + "/mov/604800001/100",
           "prepare/" + kT2 + "/" + port + "/" + kR + "/mov/0/15",
           "prepare/" + kT + "/" + port + "/" + kR + "/mov/0/100",  // the held job's token
           "prepare/" + kT2 + "/" + port + "/" + kR + "/mov/5/100",
       }) {
    EXPECT_EQ(Session(malformed), "invalid\n") << malformed;
  }
  EXPECT_EQ(Session("cancel/" + kT), "cancelled\n");  // replaces the stored outcome
  EXPECT_EQ(Session("result/" + kT), "cancelled\n");
  EXPECT_EQ(Session("release/" + kT), "released\n");
  EXPECT_EQ(Session("result/" + kT), "missing\n");
  EXPECT_EQ(SessionStart(kT, refused), "accepted\n");  // the token may be used again
  EXPECT_EQ(WaitSession(kT), "failed\n");
}

TEST_F(ServiceTest, SessionRunInProgress) {
  SilentServer silent;
  ASSERT_EQ(SessionStart(kT, silent.port()), "accepted\n");
  EXPECT_EQ(Session("result/" + kT), "pending\n");
  EXPECT_EQ(Session("stats/" + kT), "pending\n");
  EXPECT_EQ(Session("release/" + kT), "busy\n");
  EXPECT_EQ(Session("lease/" + kR + "/1"), "missing\n");  // nothing was ever opened
  // The other protocol cannot take over a working engine.
  EXPECT_EQ(LegacyStart(kT, silent.port()), "busy\n");
  EXPECT_EQ(Cmd("result/" + kT), "missing\n");

  // A newer start preempts the run; the old job is forgotten.
  ASSERT_EQ(SessionStart(kT2, silent.port()), "accepted\n");
  EXPECT_EQ(Session("result/" + kT), "missing\n");
  EXPECT_EQ(Session("cancel/" + kT2), "cancelled\n");
  EXPECT_EQ(WaitSession(kT2), "cancelled\n");
  // Once the preempted run has ended the engine is idle: a legacy start
  // replaces it.
  EXPECT_EQ(PollUntilDone([&] {
              const std::string r = LegacyStart(kT, RefusingPort());
              return r == "busy\n" ? std::string("pending\n") : r;
            }),
            "accepted\n");
  EXPECT_EQ(Session("result/" + kT2), "missing\n");
}

TEST_F(ServiceTest, CancelStopsARunningJob) {
  SilentServer silent;
  ASSERT_EQ(SessionStart(kT, silent.port()), "accepted\n");
  ASSERT_TRUE(silent.WaitForConnection());  // the worker has taken the job
  EXPECT_EQ(Session("cancel/" + kT), "cancelled\n");
  EXPECT_EQ(WaitSession(kT), "cancelled\n");
  const std::string stats = Session("stats/" + kT);
  EXPECT_NE(stats.find("\"failure\":\"cancelled\"}\n"), std::string::npos) << stats;
  EXPECT_EQ(Session("release/" + kT), "released\n");
}

TEST_F(ServiceTest, CloseForgetsTheJobOfItsResource) {
  SilentServer silent;
  ASSERT_EQ(SessionStart(kT, silent.port()), "accepted\n");
  EXPECT_EQ(Session("close/" + kT2), "missing\n");
  EXPECT_EQ(Session("close/" + kR), "closing\n");
  EXPECT_EQ(Session("result/" + kT), "missing\n");
  // The run stops and nothing is kept: the resource is no longer known.
  EXPECT_EQ(PollUntilDone([&] {
              const std::string r = Session("close/" + kR);
              return r == "closing\n" ? std::string("pending\n") : r;
            }),
            "missing\n");
}

TEST_F(ServiceTest, LegacyJobLifeCycle) {
  SilentServer silent;
  EXPECT_EQ(Cmd("start/" + kT + "/8080/" + kR + "/mov/1000/16"), "invalid\n");
  ASSERT_EQ(LegacyStart(kT, silent.port()), "accepted\n");
  EXPECT_EQ(Cmd("result/" + kT), "pending\n");
  EXPECT_EQ(LegacyStart(kT2, silent.port()), "busy\n");
  EXPECT_EQ(Cmd("result/" + kT2), "missing\n");
  // Session commands other than start find no session engine.
  EXPECT_EQ(Session("result/" + kT), "missing\n");
  EXPECT_EQ(SessionStart(kT2, silent.port()), "busy\n");
  // Release while running asks the run to stop and keeps the job.
  EXPECT_EQ(Cmd("release/" + kT), "busy\n");
  EXPECT_EQ(WaitLegacy(kT), "cancelled\n");
  EXPECT_EQ(Cmd("release/" + kT), "released\n");
  EXPECT_EQ(Cmd("result/" + kT), "missing\n");

  // A finished job: same token again, cancel replaces the outcome.
  ASSERT_EQ(LegacyStart(kT, RefusingPort()), "accepted\n");
  EXPECT_EQ(WaitLegacy(kT), "failed\n");
  ASSERT_EQ(LegacyStart(kT, RefusingPort()), "accepted\n");
  EXPECT_EQ(WaitLegacy(kT), "failed\n");
  EXPECT_EQ(Cmd("cancel/" + kT), "cancelled\n");
  EXPECT_EQ(Cmd("result/" + kT), "cancelled\n");
  EXPECT_EQ(Cmd("cancel/" + kT + "/"), "invalid\n");
  EXPECT_EQ(Cmd("result/" + kT.substr(1)), "invalid\n");
}

TEST_F(ServiceTest, DestroyingTheServiceStopsARunPromptly) {
  SilentServer silent;
  auto other = std::make_unique<preview::Service>();
  ASSERT_EQ(other->HandleCommand(kPrefix + "session/start/" + kT + "/" +
                                 std::to_string(silent.port()) + "/" + kR + "/mov/0/100"),
            "accepted\n");
  ASSERT_TRUE(silent.WaitForConnection());  // the run is waiting for the server
  const auto begin = std::chrono::steady_clock::now();
  other.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
}

}  // namespace
