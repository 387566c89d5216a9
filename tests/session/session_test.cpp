// SPDX-License-Identifier: GPL-2.0-or-later
// Session previews end to end: the built add-on through the host stand-in,
// reading generated media from the loopback test server.
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

// Checks which frame a session shows and what its statistics report about the way there. The table
// of rows drives one parameterised test; the plain tests cover refusal, reuse of an open video,
// prepare, lease, close and preemption. Each follows the same path: serve a file, start a job
// under a token, poll until the reply is no longer pending, then read the statistics for that
// token. Statistics needed for a later comparison are read before the next start, because a newer
// start makes the service forget the older job. Faults and the request log belong to the fixture's
// server, so a test changes them between runs to steer or count one run alone.
struct PreviewCase {
  const char* file;
  int64_t time_ms;
  int64_t expected_ms;  // the key frame at or before the requested time
  // Size of the decoded JPEG, not of the video: the 1080p and 2160p files are both expected as
  // 384x216.
  int width;
  int height;
};

// Each row gets its own fixture, hence its own server and host, so the log counted below holds the
// requests of that row only.
class SessionPreview : public SessionTest, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(SessionPreview, ShowsTheKeyFrameAtOrBeforeTheRequestedTime) {
  const PreviewCase& c = GetParam();
  ServeMedia(c.file);
  ASSERT_EQ(Start(Token(1), c.file, c.time_ms), "accepted\n");
  const std::string reply = WaitResult(Token(1));
  const Preview p = ParsePreview(reply);
  // Only the first 40 bytes go into the message, since a preview reply carries a whole binary
  // JPEG.
  ASSERT_TRUE(p.ok) << reply.substr(0, 40);
  EXPECT_EQ(p.ms, c.expected_ms);
  EXPECT_EQ(p.width, c.width);
  EXPECT_EQ(p.height, c.height);
  EXPECT_GE(p.jpeg.size(), 100u);
  // The start and end markers of a JPEG; an image cut short would lack the last two bytes.
  EXPECT_TRUE(p.jpeg.starts_with("\xFF\xD8") && p.jpeg.ends_with("\xFF\xD9"));

  const nlohmann::json s = Stats(Token(1));
  EXPECT_EQ(s["phase"], "image");
  EXPECT_EQ(s["failure"], "none");
  EXPECT_EQ(s["actual_ms"], p.ms);
  EXPECT_EQ(s["warm"], false);
  EXPECT_GE(s["candidates"].get<int>(), 1);
  EXPECT_GT(s["index_entries"].get<int64_t>(), 0);
  EXPECT_GT(s["io_reads"].get<int64_t>(), 0);
  // Read time is expected to fall inside the open, seek and packet phases, so it cannot exceed
  // their sum.
  EXPECT_LE(s["io_us"].get<int64_t>(), s["open_us"].get<int64_t>() + s["seek_us"].get<int64_t>() +
                                           s["packet_us"].get<int64_t>());
  // One GET per read, each with an exact closed range.
  const auto log = server.Log();
  EXPECT_EQ(static_cast<int64_t>(log.size()), s["io_reads"].get<int64_t>());
  int64_t sent = 0;
  for (const auto& entry : log) {
    // ASSERT rather than EXPECT, because the next check dereferences the range. Both bounds are
    // inclusive, so equal bounds are a valid range of one byte.
    ASSERT_TRUE(entry.range.has_value());
    EXPECT_GE(entry.range->second, entry.range->first);
    EXPECT_EQ(entry.status, 206);
    sent += entry.bytes_sent;
  }
  EXPECT_EQ(sent, s["io_bytes"].get<int64_t>());
}

// Every expected time is the request rounded down to a multiple of 2000 ms: 19999 gives 18000,
// while 8000 is itself a key frame and stays. Case names are built from file and time, and
// GoogleTest needs them unique, so a new row must not repeat such a pair.
INSTANTIATE_TEST_SUITE_P(
    Media, SessionPreview,
    ::testing::Values(PreviewCase{"h264_small.mkv", 0, 0, 320, 180},
                      PreviewCase{"h264_small.mkv", 5000, 4000, 320, 180},
                      PreviewCase{"h264_small.mkv", 19999, 18000, 320, 180},
                      PreviewCase{"h264_small.mp4", 5000, 4000, 320, 180},
                      PreviewCase{"hevc_small.mkv", 7999, 6000, 320, 180},
                      PreviewCase{"hevc_small.mp4", 8000, 8000, 320, 180},
                      PreviewCase{"hevc10_small.mkv", 3000, 2000, 320, 180},
                      PreviewCase{"h264_bframes_front.mp4", 5000, 4000, 320, 180},
                      PreviewCase{"h264_bframes_end.mp4", 9000, 8000, 320, 180},
                      PreviewCase{"h264_1080p.mkv", 3000, 2000, 384, 216},
                      PreviewCase{"hevc_1080p.mkv", 4100, 4000, 384, 216},
                      PreviewCase{"h264_2160p.mkv", 2500, 2000, 384, 216},
                      PreviewCase{"h264_4096x2160.mkv", 0, 0, 382, 202},
                      PreviewCase{"anamorphic_720x576.mkv", 1000, 0, 382, 214},
                      PreviewCase{"cover_first.mkv", 2000, 2000, 320, 180},
                      PreviewCase{"attach_front.mkv", 4000, 4000, 320, 180},
                      PreviewCase{"attach_after.mkv", 4000, 4000, 320, 180}),
    [](const auto& info) { return CaseName(info.param.file, info.param.time_ms); });

TEST_F(SessionTest, KeyFrameShownAfterTheTimeMakesTheRunStepBack) {
  // Open GOPs: the key frame shown at 2000 ms is decoded from 1880 ms on, so a
  // seek to 1980 ms reaches it; the run steps back to the key frame at 0.
  ServeMedia("h264_opengop.mp4");
  const Preview p = Run(Token(1), "h264_opengop.mp4", 1980);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 0);
  const nlohmann::json s = Stats(Token(1));
  // The first candidate is the key frame at 2000 ms, 20 ms later than asked; the second is the one
  // at 0, which is shown.
  EXPECT_EQ(s["candidates"], 2);
  EXPECT_EQ(s["actual_ms"], 0);
  EXPECT_EQ(s["failure"], "none");
}

// The start itself is accepted, and the refusal appears only in the result. The second file is one
// line taller than the 4096x2160 one that the table above expects to work.
TEST_F(SessionTest, RefusedStreamsFailWhileOpening) {
  for (const char* file : {"vp9.mkv", "h264_4096x2161.mkv"}) {
    ServeMedia(file);
    const std::string token = Token(file[0] == 'v' ? 1 : 2);
    ASSERT_EQ(Start(token, file, 0), "accepted\n");
    EXPECT_EQ(WaitResult(token), "failed\n") << file;
    const nlohmann::json s = Stats(token);
    EXPECT_EQ(s["phase"], "open") << file;
    EXPECT_EQ(s["failure"], "decode") << file;
    // No frame was shown, so the time keeps its -1.
    EXPECT_EQ(s["actual_ms"], -1) << file;
  }
}

TEST_F(SessionTest, SecondStartOnTheSameVideoIsWarm) {
  ServeMedia("h264_1080p.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_1080p.mkv", 4000).ok);
  const nlohmann::json cold = Stats(Token(1));
  // Emptied here so that the log size can be compared with the reads of the second run alone.
  server.ClearLog();
  const Preview warm_preview = Run(Token(2), "h264_1080p.mkv", 2000);
  ASSERT_TRUE(warm_preview.ok);
  EXPECT_EQ(warm_preview.ms, 2000);
  const nlohmann::json warm = Stats(Token(2));
  EXPECT_EQ(warm["warm"], true);
  EXPECT_EQ(warm["decoder_warm"], true);
  EXPECT_EQ(warm["open_us"], 0);
  EXPECT_EQ(warm["generation"], cold["generation"]);
  EXPECT_LT(warm["io_bytes"].get<int64_t>(), cold["io_bytes"].get<int64_t>());
  EXPECT_EQ(static_cast<int64_t>(server.Log().size()), warm["io_reads"].get<int64_t>());
  // The previous job's token is forgotten by the newer start.
  EXPECT_EQ(Session("result/" + Token(1)), "missing\n");

  // Another size for the same resource id is another video: a new generation.
  ASSERT_EQ(Start(Token(3), "h264_1080p.mkv", 0, "", MediaSize("h264_1080p.mkv") - 1),
            "accepted\n");
  // The reply is ignored: the declared size is one byte short, and only the statistics about reuse
  // matter here.
  WaitResult(Token(3));
  const nlohmann::json other = Stats(Token(3));
  EXPECT_EQ(other["warm"], false);
  EXPECT_GT(other["generation"].get<int64_t>(), cold["generation"].get<int64_t>());
}

TEST_F(SessionTest, PrepareWarmsTheVideoBeforeTheFirstStart) {
  ServeMedia("h264_small.mkv");
  ASSERT_EQ(Start(Token(1), "h264_small.mkv", 0, "", -1, "prepare"), "accepted\n");
  EXPECT_EQ(WaitResult(Token(1)), "prepared\n");
  const nlohmann::json prepared = Stats(Token(1));
  EXPECT_EQ(prepared["phase"], "index");
  EXPECT_EQ(prepared["failure"], "none");
  EXPECT_EQ(prepared["candidates"], 0);
  EXPECT_EQ(prepared["actual_ms"], -1);
  EXPECT_GT(prepared["index_entries"].get<int64_t>(), 0);
  EXPECT_GT(prepared["open_us"].get<int64_t>(), 0);
  // A prepare is refused while a job is held; release it first.
  EXPECT_EQ(Start(Token(2), "h264_small.mkv", 0, "", -1, "prepare"), "busy\n");
  EXPECT_EQ(Session("release/" + Token(1)), "released\n");

  // The busy reply above means Token(2) never became a job, so it can be used again. The request
  // at 12345 ms falls back to the key frame at 12000.
  const Preview p = Run(Token(2), "h264_small.mkv", 12345);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 12000);
  const nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], true);
  // The prepare tried no candidate, so the video is open and indexed but no decoder is ready yet.
  EXPECT_EQ(s["decoder_warm"], false);
  EXPECT_EQ(s["open_us"], 0);
  EXPECT_EQ(s["generation"], prepared["generation"]);
}

TEST_F(SessionTest, PrepareHasTenSecondsForItsRequests) {
  // Every answer comes after 2000, well within the time one request may
  // take; together the prepare's requests take longer than a start's 5 s.
  ServeMedia("h264_small.mkv");
  server.SetFault({testsupport::Fault::kStallBeforeHeaders, 2000, 0});
  ASSERT_EQ(Start(Token(1), "h264_small.mkv", 0, "", -1, "prepare"), "accepted\n");
  EXPECT_EQ(WaitResult(Token(1)), "prepared\n");
  const nlohmann::json s = Stats(Token(1));
  EXPECT_EQ(s["failure"], "none");
  // With requests made one after another, three stalls already take 6 s and pass the 5 s of a
  // start, while five would reach the 10 s limit. The 20 s that WaitResult polls outlast both.
  EXPECT_GT(s["elapsed_us"].get<int64_t>(), 5000000);
  EXPECT_LT(s["elapsed_us"].get<int64_t>(), 10000000);
}

TEST_F(SessionTest, LeaseIsRefusedWhileARunUsesTheVideo) {
  const std::string r = ServeMedia("h264_small.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_small.mkv", 0).ok);
  const std::string lease =
      "lease/" + r + "/" + std::to_string(Stats(Token(1))["generation"].get<int64_t>());
  ASSERT_EQ(Session(lease), "retained\n");
  // The next run reuses the video and waits for its first answer.
  server.SetFault({testsupport::Fault::kStallBeforeHeaders, 1000, 0});
  ASSERT_EQ(Start(Token(2), "h264_small.mkv", 6000), "accepted\n");
  // Returns once a request is being held, so the lease below is certain to arrive in the middle of
  // the run. Without this wait it could come before the run has begun.
  ASSERT_TRUE(server.WaitForStalls(1, 20000));
  EXPECT_EQ(Session(lease), "missing\n");
  server.SetFault({});
  ASSERT_TRUE(ParsePreview(WaitResult(Token(2))).ok);
  EXPECT_EQ(Stats(Token(2))["warm"], true);
  EXPECT_EQ(Session(lease), "retained\n") << "the same video, kept after the run";
}

TEST_F(SessionTest, LeaseAndCloseOfTheOpenVideo) {
  const std::string r = ServeMedia("h264_small.mp4");
  ASSERT_TRUE(Run(Token(1), "h264_small.mp4", 1000).ok);
  const int64_t generation = Stats(Token(1))["generation"];
  EXPECT_EQ(Session("lease/" + r + "/" + std::to_string(generation)), "retained\n");
  // A lease must match both the resource and its generation; this and the next check get one of
  // the two wrong.
  EXPECT_EQ(Session("lease/" + r + "/" + std::to_string(generation + 1)), "missing\n");
  EXPECT_EQ(Session("lease/" + ResourceId("other") + "/" + std::to_string(generation)),
            "missing\n");
  EXPECT_EQ(Session("close/" + r), "closing\n");
  EXPECT_EQ(Session("result/" + Token(1)), "missing\n");  // the job of the resource is gone
  EXPECT_EQ(Session("lease/" + r + "/" + std::to_string(generation)), "missing\n");
  // The worker closes the media at once; the next start opens it afresh.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Repeats the close until nothing is left to close, so the next run cannot meet the old video.
  // The 5 s bound keeps the test from hanging.
  while (Session("close/" + r) != "missing\n" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Run(Token(2), "h264_small.mp4", 1000).ok);
  const nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], false);
  // The generation has to rise on reopening, so a lease text from before the close cannot match
  // the new video.
  EXPECT_GT(s["generation"].get<int64_t>(), generation);
}

// The file stays open between the runs but the decoder does not, unlike the 1080p file above,
// whose second run finds both warm.
TEST_F(SessionTest, LargeStreamsDoNotKeepTheirDecoder) {
  ServeMedia("h264_2160p.mkv");
  ASSERT_TRUE(Run(Token(1), "h264_2160p.mkv", 0).ok);
  ASSERT_TRUE(Run(Token(2), "h264_2160p.mkv", 2000).ok);
  const nlohmann::json s = Stats(Token(2));
  EXPECT_EQ(s["warm"], true);
  EXPECT_EQ(s["decoder_warm"], false);
}

TEST_F(SessionTest, AttachmentsAreNotRead) {
  ServeMedia("attach_front.mkv");
  ASSERT_TRUE(Run(Token(1), "attach_front.mkv", 0).ok);
  const nlohmann::json s = Stats(Token(1));
  // The attachment alone is several MiB; the run reads only headers and a frame.
  EXPECT_LT(s["io_bytes"].get<int64_t>(), 1 << 20);
}

TEST_F(SessionTest, NewerStartPreemptsAStalledRun) {
  ServeMedia("h264_small.mkv");
  ServeMedia("hevc_small.mkv");
  server.SetFault({testsupport::Fault::kStallBeforeHeaders, 8000, 0});
  ASSERT_EQ(Start(Token(1), "h264_small.mkv", 0), "accepted\n");
  ASSERT_TRUE(server.WaitForStalls(1, 20000));
  // Cleared before the second start, whose own requests would otherwise be stalled too. The second
  // file differs from the first, so the new run cannot build on the video of the stalled one.
  server.SetFault({});
  ASSERT_EQ(Start(Token(2), "hevc_small.mkv", 2000), "accepted\n");
  const Preview p = ParsePreview(WaitResult(Token(2)));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 2000);
  EXPECT_EQ(Session("result/" + Token(1)), "missing\n");
  // Breaking off the older run must not be recorded as a failure of the newer one.
  EXPECT_EQ(Stats(Token(2))["failure"], "none");
}

}  // namespace
}  // namespace sessiontest
