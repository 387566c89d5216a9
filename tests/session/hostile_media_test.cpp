// SPDX-License-Identifier: GPL-2.0-or-later
// Files whose index makes FFmpeg ask for gigabytes fail cleanly within the
// run's deadline, the process's peak memory staying within the add-on's
// memory goal (at most 96 MiB above what it used before), in both protocols;
// the largest legitimate files still preview under the allocation cap.
#include <cstdio>
#include <fstream>

#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

constexpr int64_t kPeakGoalKib = 96 * 1024;

class HostileMedia : public SessionTest {
 protected:
  std::string LegacyStart(const std::string& token, const std::string& id,
                          const std::string& container, int64_t time_ms) {
    return Command("start/" + token + "/" + std::to_string(server.port()) + "/" + id + "/" +
                   container + "/" + std::to_string(time_ms));
  }
};

struct HostileCase {
  const char* name;
  const char* path;  // relative to its folder below
  bool regression;   // in the fuzz regression folder, else generated media
};

class HostileIndex : public HostileMedia, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileIndex, FailsWithinTheDeadlineAndTheMemoryGoal) {
  const HostileCase& c = GetParam();
  const std::string path =
      c.regression ? std::string(VELMORIN_FUZZ_REGRESSIONS) + "/" + c.path : MediaPath(c.path);
  const std::string id = ResourceId(c.path);
  server.Serve("/" + id, path);
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
  const int64_t rss_before = StatusKib("VmRSS");

  ASSERT_EQ(Session("start/" + Token(1) + "/" + std::to_string(server.port()) + "/" + id +
                    "/mov/1000/" + std::to_string(size)),
            "accepted\n");
  const std::string reply = WaitResult(Token(1));
  EXPECT_TRUE(reply == "failed\n" || reply == "timeout\n") << reply.substr(0, 12);
  const nlohmann::json s = Stats(Token(1));
  if (reply == "failed\n") {
    EXPECT_EQ(s["failure"], "decode");
  }
  EXPECT_LT(s["elapsed_us"].get<int64_t>(), 5500000) << s.dump();
  EXPECT_EQ(Session("release/" + Token(1)), "released\n");

  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(LegacyStart(Token(2), id, "mov", 1000), "accepted\n");
  EXPECT_EQ(WaitResult(Token(2), "result/"), "failed\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));

  const int64_t peak = StatusKib("VmHWM");
  std::printf("%s: peak %lld KiB, %lld KiB above the %lld KiB before; session %s\n", c.name,
              static_cast<long long>(peak), static_cast<long long>(peak - rss_before),
              static_cast<long long>(rss_before), s.dump().c_str());
#ifndef VELMORIN_EMULATED
  // Under an emulator the process's memory is mostly the emulator's own.
  EXPECT_LE(peak - rss_before, kPeakGoalKib);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileIndex,
    ::testing::Values(
        // A trun box inside the sample description: one 2.1 GB reallocation.
        HostileCase{"trun_in_stsd", "session_media_fuzzer/mp4-trun-in-stsd-2GiB-realloc.mp4", true},
        // stsz: a constant sample size and 150,000,000 samples (3.6 GB of index).
        HostileCase{"stsz_huge_count", "mp4_stsz_huge_count.mp4", false}),
    [](const auto& info) { return std::string(info.param.name); });

// 300,000 cue points in descending time order: the prepare reads and indexes
// them within its 10 s, and unloading the add-on while a prepare reads them
// returns promptly.
TEST_F(HostileMedia, DescendingCuesPrepareInTimeAndUnloadPromptly) {
  const std::string file = "h264_desc_cues.mkv";
  const std::string r = ServeMedia(file);
  ASSERT_EQ(Start(Token(1), file, 0, "", -1, "prepare"), "accepted\n");
  EXPECT_EQ(WaitResult(Token(1)), "prepared\n");
  const nlohmann::json s = Stats(Token(1));
  EXPECT_EQ(s["index_entries"], 300000);
  EXPECT_LT(s["elapsed_us"].get<int64_t>(), 10000000);
  std::printf("%s: prepare %s\n", file.c_str(), s.dump().c_str());
  // The cue points claim key frames every millisecond; the one at 0 is real.
  const Preview p = Run(Token(2), file, 0);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 0);

  // Again from a closed video; unload once the Cues (nearly the whole file)
  // have been read and are being indexed.
  EXPECT_EQ(Session("close/" + r), "closing\n");
  server.ClearLog();
  ASSERT_EQ(Start(Token(3), file, 0, "", -1, "prepare"), "accepted\n");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.TotalBytesSent() < MediaSize(file) - 65536 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto begin = std::chrono::steady_clock::now();
  vfs.reset();
  host.reset();
  const auto unload = std::chrono::steady_clock::now() - begin;
  std::printf(
      "%s: unload during the prepare took %lld ms (%d requests served)\n", file.c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(unload).count()),
      server.RequestCount());
  EXPECT_LT(unload, std::chrono::seconds(3));
}

struct LegitCase {
  const char* file;
  int64_t time_ms;
  int64_t expected_ms;
};

class LargestLegitimate : public HostileMedia, public ::testing::WithParamInterface<LegitCase> {};

TEST_P(LargestLegitimate, PreviewsInBothProtocols) {
  const LegitCase& c = GetParam();
  const std::string id = ServeMedia(c.file);
  const Preview session = Run(Token(1), c.file, c.time_ms);
  ASSERT_TRUE(session.ok);
  EXPECT_EQ(session.ms, c.expected_ms);
  std::printf("%s: session %s\n", c.file, Stats(Token(1)).dump().c_str());
  EXPECT_EQ(Session("release/" + Token(1)), "released\n");

  const std::string container = std::string(c.file).ends_with(".mp4") ? "mov" : "matroska";
  ASSERT_EQ(LegacyStart(Token(2), id, container, c.time_ms), "accepted\n");
  const Preview legacy = ParsePreview(WaitResult(Token(2), "result/"));
  ASSERT_TRUE(legacy.ok);
  EXPECT_EQ(legacy.ms, c.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(Media, LargestLegitimate,
                         ::testing::Values(LegitCase{"hevc10_4096x2160.mkv", 500, 0},
                                           LegitCase{"h264_4096x2160.mkv", 3999, 2000},
                                           LegitCase{"h264_3h_60fps.mp4", 9999999, 9998000}),
                         [](const auto& info) {
                           return CaseName(info.param.file, info.param.time_ms);
                         });

}  // namespace
}  // namespace sessiontest
