// SPDX-License-Identifier: GPL-2.0-or-later
// What happens at the edge of the engines' threads: an error the run's own
// handler does not see, and a command that arrives while the worker has
// released its lock to close a video. Runs point at a port that refuses
// connections, so they fail fast and need no media.
#include <gtest/gtest.h>

#include "protocol/service.h"
#include "session_engine/open_media.h"
#include "tests/spine/allocation_hooks.h"
#include "tests/spine/command_fixture.h"

namespace {

using namespace spinetest;

class WorkerBoundary : public ::testing::Test {
 protected:
  std::string Cmd(const std::string& text) { return service.HandleCommand(kPrefix + text); }
  std::string Session(const std::string& text) { return Cmd("session/" + text); }
  std::string SessionStart(const std::string& token, int port) {
    return Session("start/" + token + "/" + std::to_string(port) + "/" + kR + "/matroska/0/1000");
  }

  preview::Service service;
};

TEST_F(WorkerBoundary, OutOfMemoryOnTheEngineThreadsEndsTheJobFailed) {
  const int refused = RefusingPort();
  {
    const FailingAllocations failing;
    ASSERT_EQ(SessionStart(kT, refused), "accepted\n");
    EXPECT_EQ(PollUntilDone([&] { return Session("result/" + kT); }), "failed\n");
  }
  // The worker lives on and runs the next job as usual.
  ASSERT_EQ(SessionStart(kT2, refused), "accepted\n");
  EXPECT_EQ(PollUntilDone([&] { return Session("result/" + kT2); }), "failed\n");
  const std::string stats = Session("stats/" + kT2);
  EXPECT_NE(stats.find("\"failure\":\"range\"}\n"), std::string::npos) << stats;

  // The legacy run thread too.
  ASSERT_EQ(Session("release/" + kT2), "released\n");
  {
    const FailingAllocations failing;
    ASSERT_EQ(Cmd("start/" + kT + "/" + std::to_string(refused) + "/" + kR + "/matroska/0"),
              "accepted\n");
    EXPECT_EQ(PollUntilDone([&] { return Cmd("result/" + kT); }), "failed\n");
  }
}

TEST_F(WorkerBoundary, CancelWhileTheFailedRunsVideoIsClosedStands) {
  // The run fails after its media record was made; the worker destroys the
  // record without holding its lock, and is held there.
  DeallocationHold hold(sizeof(preview::OpenMedia));
  ASSERT_EQ(SessionStart(kT, RefusingPort()), "accepted\n");
  ASSERT_TRUE(hold.WaitUntilHeld(std::chrono::seconds(10)));
  EXPECT_EQ(Session("cancel/" + kT), "cancelled\n");
  hold.Release();
  EXPECT_EQ(PollUntilDone([&] { return Session("result/" + kT); }), "cancelled\n");
  EXPECT_EQ(Session("result/" + kT), "cancelled\n");
}

TEST_F(WorkerBoundary, CancelledQueuedStartNeverRuns) {
  // The preempted run closes its video without the lock and is held there, so
  // the newer start is still queued when it is cancelled.
  SilentServer silent;
  ASSERT_EQ(SessionStart(kT, silent.port()), "accepted\n");
  ASSERT_TRUE(silent.WaitForConnection());
  DeallocationHold hold(sizeof(preview::OpenMedia));
  ASSERT_EQ(SessionStart(kT2, silent.port()), "accepted\n");
  ASSERT_TRUE(hold.WaitUntilHeld(std::chrono::seconds(10)));
  EXPECT_EQ(Session("cancel/" + kT2), "cancelled\n");
  hold.Release();
  EXPECT_EQ(PollUntilDone([&] { return Session("result/" + kT2); }), "cancelled\n");
  EXPECT_EQ(Session("stats/" + kT2), "missing\n");
  EXPECT_EQ(Session("result/" + kT), "missing\n");
}

}  // namespace
