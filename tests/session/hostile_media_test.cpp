// SPDX-License-Identifier: GPL-2.0-or-later
// Files whose index makes FFmpeg ask for gigabytes fail cleanly within the
// run's deadline, the process's peak memory staying within the add-on's
// memory goal (at most 96 MiB above what it used before), in both protocols;
// the largest legitimate files still preview under the allocation cap.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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
  // When not 0, the file is served with its first stsz box claiming this many
  // samples of one constant size: FFmpeg's MP4 index builder then asks for
  // one table of 24 bytes per sample in a single allocation.
  uint32_t stsz_count = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t BigEndian32(const std::string& data, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(data[at + i]);
  return value;
}

void PutBigEndian32(std::string& data, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Offset of the first box of this type, depth first through the boxes that
// lead from moov to the sample tables; npos if there is none.
size_t FindBox(const std::string& data, size_t begin, size_t end, const std::string& type) {
  static const char* const kPath[] = {"moov", "trak", "mdia", "minf", "stbl"};
  size_t at = begin;
  while (at + 8 <= end) {
    const size_t size = BigEndian32(data, at);
    if (size < 8 || at + size > end) return std::string::npos;
    const std::string found = data.substr(at + 4, 4);
    if (found == type) return at;
    for (const char* inner : kPath) {
      if (found != inner) continue;
      const size_t hit = FindBox(data, at + 8, at + size, type);
      if (hit != std::string::npos) return hit;
    }
    at += size;
  }
  return std::string::npos;
}

// The file with its first stsz saying: every sample 1 byte, `count` samples.
std::string WithStszCount(std::string data, uint32_t count) {
  const size_t stsz = FindBox(data, 0, data.size(), "stsz");
  if (stsz == std::string::npos || BigEndian32(data, stsz) < 20) return std::string();
  // Header (8), version and flags (4), sample size (4), sample count (4).
  PutBigEndian32(data, stsz + 12, 1);
  PutBigEndian32(data, stsz + 16, count);
  return data;
}

class HostileIndex : public HostileMedia, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileIndex, FailsWithinTheDeadlineAndTheMemoryGoal) {
  const HostileCase& c = GetParam();
  const std::string path =
      c.regression ? std::string(VELMORIN_FUZZ_REGRESSIONS) + "/" + c.path : MediaPath(c.path);
  const std::string id = ResourceId(std::string(c.name) + c.path);
  int64_t size = 0;
  if (c.stsz_count != 0) {
    std::string bytes = WithStszCount(ReadFile(path), c.stsz_count);
    ASSERT_FALSE(bytes.empty()) << path;
    size = static_cast<int64_t>(bytes.size());
    server.ServeBytes("/" + id, std::move(bytes));
  } else {
    server.Serve("/" + id, path);
    size = static_cast<int64_t>(std::filesystem::file_size(path));
  }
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
        HostileCase{"stsz_huge_count", "mp4_stsz_huge_count.mp4", false},
        // 12,000,000 samples: one index table of 275 MiB, between the cap and
        // what a host can give. Under a cap above it, FFmpeg would go on to
        // clear a 137 MiB timing table, past the memory goal.
        HostileCase{"stsz_275MiB_index", "h264_small.mp4", false, 12000000}),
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

// An EBML variable-size integer: its width from the first byte's leading
// zeros, its value with (ID) or without (size) the length marker.
struct Vint {
  uint64_t value = 0;
  size_t width = 0;
};

std::optional<Vint> ReadVint(const std::string& data, size_t at, bool keep_marker) {
  if (at >= data.size()) return std::nullopt;
  const auto first = static_cast<uint8_t>(data[at]);
  Vint v;
  v.width = 1;
  while (v.width <= 8 && !(first & (0x80 >> (v.width - 1)))) ++v.width;
  if (v.width > 8 || at + v.width > data.size()) return std::nullopt;
  v.value = keep_marker ? first : first & ((0x80u >> (v.width - 1)) - 1);
  for (size_t i = 1; i < v.width; ++i) v.value = v.value << 8 | static_cast<uint8_t>(data[at + i]);
  return v;
}

std::string EbmlElement(uint32_t id, const std::string& payload) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0) out += static_cast<char>(id >> shift);
  }
  if (payload.size() < 127) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += '\x01';  // eight-byte size
    for (int shift = 48; shift >= 0; shift -= 8) out += static_cast<char>(payload.size() >> shift);
  }
  return out + payload;
}

std::string EbmlUint(uint32_t id, uint64_t value, size_t width) {
  std::string payload;
  for (size_t i = width; i-- > 0;) payload += static_cast<char>(value >> (8 * i));
  return EbmlElement(id, payload);
}

// A Matroska file whose Segment ends with its Cues, with the Cues replaced by
// one cue point per time, each naming the first Cluster for track 1. Empty if
// the layout is not that.
std::string WithCueTimes(const std::string& data, const std::vector<uint64_t>& times) {
  constexpr uint32_t kSegment = 0x18538067, kCluster = 0x1F43B675, kCues = 0x1C53BB6B;
  const auto header_id = ReadVint(data, 0, true);
  const auto header_size = header_id ? ReadVint(data, header_id->width, false) : std::nullopt;
  if (!header_size) return {};
  const size_t segment = header_id->width + header_size->width + header_size->value;
  const auto segment_id = ReadVint(data, segment, true);
  if (!segment_id || segment_id->value != kSegment) return {};
  const auto segment_size = ReadVint(data, segment + segment_id->width, false);
  if (!segment_size) return {};
  const size_t payload = segment + segment_id->width + segment_size->width;
  size_t cluster = 0, cues = 0, at = payload;
  while (at < data.size()) {
    const auto id = ReadVint(data, at, true);
    const auto size = id ? ReadVint(data, at + id->width, false) : std::nullopt;
    if (!size) return {};
    if (id->value == kCluster && cluster == 0) cluster = at;
    if (id->value == kCues) cues = at;
    at += id->width + size->width + size->value;
  }
  if (cluster == 0 || cues == 0 || at != data.size()) return {};
  std::string points;
  const std::string position =
      EbmlElement(0xB7, EbmlUint(0xF7, 1, 1) + EbmlUint(0xF1, cluster - payload, 4));
  for (const uint64_t time : times) points += EbmlElement(0xBB, EbmlUint(0xB3, time, 8) + position);
  const std::string body = data.substr(payload, cues - payload) + EbmlElement(kCues, points);
  // The Segment's size in its own field, of the same width.
  std::string out = data.substr(0, segment + segment_id->width);
  const size_t width = segment_size->width;
  if (width < 4 || body.size() >= (uint64_t{1} << (7 * width)) - 1) return {};
  const uint64_t field = (uint64_t{1} << (7 * width)) | body.size();
  for (size_t i = width; i-- > 0;) out += static_cast<char>(field >> (8 * i));
  return out + body;
}

// Cue points whose times, read as unsigned numbers, ascend: the first half
// small (0, 1, 2, ... ms), the second half from `high` up. FFmpeg files cue
// points in its index under a signed timestamp (times from 2^63 up are
// negative; those just below 2^63 are shifted near 0, negative too), so the
// second half all belong before the first: added in file order, each would
// move every earlier point, which takes minutes for these counts. The run's
// answer and count say it was not done that way: the prepare ends with
// "prepared" and the whole index, far inside the test's time limit.
struct CueCase {
  const char* name;
  uint64_t high;
};

class HostileCueTimes : public HostileMedia, public ::testing::WithParamInterface<CueCase> {};

TEST_P(HostileCueTimes, AscendingUnsignedButNotSignedPrepareWithTheWholeIndex) {
  constexpr size_t kPoints = 300000;
  std::vector<uint64_t> times;
  for (size_t i = 0; i < kPoints / 2; ++i) times.push_back(i);
  for (size_t i = 0; i < kPoints / 2; ++i) times.push_back(GetParam().high + i);
  std::string bytes = WithCueTimes(ReadFile(MediaPath("h264_one_cue.mkv")), times);
  ASSERT_FALSE(bytes.empty());
  const int64_t size = static_cast<int64_t>(bytes.size());
  ASSERT_LE(size, int64_t{8} << 20) << "the whole file fits a run's budget";
  const std::string id = ResourceId(GetParam().name);
  server.ServeBytes("/" + id, std::move(bytes));

  ASSERT_EQ(Session("prepare/" + Token(1) + "/" + std::to_string(server.port()) + "/" + id +
                    "/matroska/0/" + std::to_string(size)),
            "accepted\n");
  EXPECT_EQ(WaitResult(Token(1)), "prepared\n");
  const nlohmann::json s = Stats(Token(1));
  EXPECT_EQ(s["index_entries"], kPoints) << s.dump();
  std::printf("%s: %lld bytes, prepare %s\n", GetParam().name, static_cast<long long>(size),
              s.dump().c_str());
  // The one real key frame, at 0, through the index.
  ASSERT_EQ(Session("start/" + Token(2) + "/" + std::to_string(server.port()) + "/" + id +
                    "/matroska/0/" + std::to_string(size)),
            "accepted\n");
  const Preview p = ParsePreview(WaitResult(Token(2)));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 0);
}

INSTANTIATE_TEST_SUITE_P(Times, HostileCueTimes,
                         ::testing::Values(
                             // From 2^63 + 1 (2^63 itself is FFmpeg's "no time" and not filed).
                             CueCase{"PastTwoToTheSixtyThree", (uint64_t{1} << 63) + 1},
                             // Just below 2^63, where FFmpeg shifts timestamps down by 2^63 - 2^48
                             // - 1: ascending as signed numbers too, yet filed before 0.
                             CueCase{"ShiftedBelowTwoToTheSixtyThree",
                                     (uint64_t{1} << 63) - (uint64_t{1} << 49)}),
                         [](const auto& info) { return std::string(info.param.name); });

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
