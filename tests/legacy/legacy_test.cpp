// SPDX-License-Identifier: GPL-2.0-or-later
// Protocol-1 previews end to end: the built add-on through the host stand-in,
// FFmpeg's own http protocol against the loopback test server.
#include "tests/session/session_fixture.h"
#include "tests/support/refusing_port.h"

namespace sessiontest {
namespace {

// Adds the protocol-1 commands to the session fixture. They go through Command with bare verbs
// such as "start/" and "result/", while the session runs use the fixture's own Start, Run and
// Session.
class LegacyTest : public SessionTest {
 protected:
  // Sends one start command and returns its immediate reply, such as "accepted\n" or "busy\n"; the
  // outcome has to be fetched with LegacyResult. Port 0 stands for the fixture's server, and
  // another value points the add-on elsewhere.
  std::string LegacyStart(const std::string& token, const std::string& name, int64_t time_ms,
                          int port = 0) {
    // The container text comes from the file ending: .mp4 gives "mov" and any other name
    // "matroska".
    const std::string container = name.ends_with(".mp4") ? "mov" : "matroska";
    return Command("start/" + token + "/" + std::to_string(port ? port : server.port()) + "/" +
                   ResourceId(name) + "/" + container + "/" + std::to_string(time_ms));
  }
  std::string LegacyResult(const std::string& token) { return WaitResult(token, "result/"); }
};

// width and height are those of the preview, not of the video. expected_ms is written out for each
// case because it is not always the last key frame before time_ms.
struct LegacyCase {
  const char* file;
  int64_t time_ms;
  int64_t expected_ms;
  int width;
  int height;
};

class LegacyPreview : public LegacyTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyPreview, ShowsTheFirstKeyFrameAfterOneSeek) {
  const LegacyCase& c = GetParam();
  ServeMedia(c.file);
  ASSERT_EQ(LegacyStart(Token(1), c.file, c.time_ms), "accepted\n");
  const std::string reply = LegacyResult(Token(1));
  const Preview p = ParsePreview(reply);
  // The reply is cut to 20 characters to keep the failure message short.
  ASSERT_TRUE(p.ok) << reply.substr(0, 20);
  EXPECT_EQ(p.ms, c.expected_ms);
  EXPECT_EQ(p.width, c.width);
  EXPECT_EQ(p.height, c.height);
  // FFmpeg's http protocol: requests for ranges starting where it reads.
  for (const auto& entry : server.Log()) EXPECT_TRUE(entry.range.has_value());
  // A release drops the outcome, after which the token is unknown and its result is "missing".
  EXPECT_EQ(Command("release/" + Token(1)), "released\n");
  EXPECT_EQ(Command("result/" + Token(1)), "missing\n");
}

// Key frames lie 2000 ms apart, so 5000 gives 5000 / 2000 * 2000 = 4000, and a time of exactly
// 4000 stays there. The 1920x1080 file comes out at a fifth of its size, 384x216; the 320x180
// files keep theirs.
INSTANTIATE_TEST_SUITE_P(Media, LegacyPreview,
                         ::testing::Values(LegacyCase{"h264_small.mkv", 5000, 4000, 320, 180},
                                           LegacyCase{"h264_small.mkv", 0, 0, 320, 180},
                                           LegacyCase{"h264_small.mp4", 9000, 8000, 320, 180},
                                           // Open GOP: one seek reaches the key frame
                                           // shown after the time; reported as is.
                                           LegacyCase{"h264_opengop.mp4", 1980, 2000, 320, 180},
                                           LegacyCase{"hevc_small.mkv", 3000, 2000, 320, 180},
                                           LegacyCase{"attach_front.mkv", 4000, 4000, 320, 180},
                                           LegacyCase{"h264_1080p.mkv", 2500, 2000, 384, 216}),
                         [](const auto& info) {
                           // The time is part of the name because h264_small.mkv appears twice and
                           // GoogleTest requires unique names.
                           return CaseName(info.param.file, info.param.time_ms);
                         });

TEST_F(LegacyTest, NothingIsReusedBetweenRuns) {
  ServeMedia("h264_small.mkv");
  ASSERT_EQ(LegacyStart(Token(1), "h264_small.mkv", 2000), "accepted\n");
  ASSERT_TRUE(ParsePreview(LegacyResult(Token(1))).ok);
  // Both counters are cumulative, so they are noted once the first run has its result and before
  // the second one starts.
  const int64_t first_bytes = server.TotalBytesSent();
  const int first_requests = server.RequestCount();
  // The same token again: accepted, the old outcome cleared, everything read again.
  ASSERT_EQ(LegacyStart(Token(1), "h264_small.mkv", 2000), "accepted\n");
  ASSERT_TRUE(ParsePreview(LegacyResult(Token(1))).ok);
  // The second run must make at least as many requests as the first. The byte bound is looser:
  // after a first run of 1000 bytes the total has to reach 1500.
  EXPECT_GE(server.RequestCount(), 2 * first_requests);
  EXPECT_GE(server.TotalBytesSent(), first_bytes + first_bytes / 2);
}

// Three different causes end in the same word: protocol 1 does not tell the client why a preview
// failed. The starts are accepted without a release in between, so a finished job does not block
// the next one.
TEST_F(LegacyTest, FailuresAndTheirWords) {
  ServeMedia("h264_small.mkv");
  ServeMedia("vp9.mkv");
  // Refused connection.
  const testsupport::RefusingPort refusing;
  // The start is still accepted, since the connection is first tried while the job runs.
  ASSERT_EQ(LegacyStart(Token(1), "h264_small.mkv", 0, refusing.port()), "accepted\n");
  EXPECT_EQ(LegacyResult(Token(1)), "failed\n");
  // A codec the add-on does not decode.
  ASSERT_EQ(LegacyStart(Token(2), "vp9.mkv", 0), "accepted\n");
  EXPECT_EQ(LegacyResult(Token(2)), "failed\n");
  // An error status from the server.
  server.SetFault({testsupport::Fault::kErrorStatus, 404, 0});
  ASSERT_EQ(LegacyStart(Token(3), "h264_small.mkv", 0), "accepted\n");
  EXPECT_EQ(LegacyResult(Token(3)), "failed\n");
}

TEST_F(LegacyTest, CancelWhileWaitingForTheServer) {
  ServeMedia("h264_small.mkv");
  // The stall of 8000 ms is much longer than the 2 seconds allowed below, so the job cannot end in
  // time just because the server resumed.
  server.SetFault({testsupport::Fault::kStallBeforeHeaders, 8000, 0});
  ASSERT_EQ(LegacyStart(Token(1), "h264_small.mkv", 0), "accepted\n");
  // Another token is refused while the first job is running; it neither queues nor replaces that
  // job.
  EXPECT_EQ(Command("start/" + Token(2) + "/" + std::to_string(server.port()) + "/" +
                    ResourceId("h264_small.mkv") + "/matroska/0"),
            "busy\n");
  // Waits until the request is really held by the server, so that the cancel hits a blocked
  // network call and not a job that has yet to connect.
  ASSERT_TRUE(server.WaitForStalls(1, 20000));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Command("cancel/" + Token(1)), "cancelled\n");
  // "cancelled" from the cancel command only acknowledges it. The result shows that the job itself
  // has stopped, and both together must fit in the 2 seconds.
  EXPECT_EQ(LegacyResult(Token(1)), "cancelled\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST_F(LegacyTest, ProtocolsReplaceEachOtherWhenIdle) {
  ServeMedia("h264_small.mkv");
  ASSERT_EQ(LegacyStart(Token(1), "h264_small.mkv", 0), "accepted\n");
  ASSERT_TRUE(ParsePreview(LegacyResult(Token(1))).ok);
  // A session start replaces the finished legacy job.
  ASSERT_TRUE(Run(Token(2), "h264_small.mkv", 0).ok);
  // The legacy outcome was not released, yet it is gone: the start of the other protocol dropped
  // it.
  EXPECT_EQ(Command("result/" + Token(1)), "missing\n");
  // A legacy start is refused while a session run is in progress.
  server.SetFault({testsupport::Fault::kStallBeforeHeaders, 8000, 0});
  ASSERT_EQ(Start(Token(3), "h264_small.mkv", 0, "", MediaSize("h264_small.mkv") - 1),
            "accepted\n");
  // Replacement works for finished jobs only, so a running session keeps its place and the
  // newcomer gets "busy".
  EXPECT_EQ(LegacyStart(Token(4), "h264_small.mkv", 0), "busy\n");
  // Ends the stalled run instead of leaving it to wait out the 8 seconds.
  EXPECT_EQ(Session("cancel/" + Token(3)), "cancelled\n");
}

}  // namespace
}  // namespace sessiontest
