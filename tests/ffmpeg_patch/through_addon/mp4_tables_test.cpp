// SPDX-License-Identifier: GPL-2.0-or-later
// MP4 video tables read by position (our demuxer option
// "preview_tables_by_position", which the session engine sets), through the
// real add-on: long films preview cold at their start, middle and end within a
// run's limits, where reading the whole video tables would pass 8 MiB or come
// close; a warm preview reads no table window twice; and sample tables that lie
// (sizes that overflow, chunk offsets past the end of the file, a ctts shorter
// than the samples, a time step that wraps around, sample-to-chunk entries of
// no samples or going backwards) end the run with a failure word within its
// limits.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/session/session_fixture.h"
#include "tests/support/mp4_tables.h"

namespace sessiontest {
namespace {

constexpr int64_t kKeyIntervalMs = 2000;
// ffmpeg's looping that made the films lets the key frames drift a little
// behind their nominal times (tens of ms after hours).
constexpr int64_t kDriftMs = 150;
constexpr int64_t kRunRequests = 512;
constexpr int64_t kRunBytes = 8 << 20;
constexpr int64_t kBuffer = 32768;
// Requests of a cold preview besides the sample-to-chunk entries: the moov's
// boxes around the tables, a ctts of megabytes in reads of up to 256 KiB, the
// table windows and the key frame.
constexpr int64_t kColdRequests = 40;
// Bytes of sample-to-chunk entries our demuxer reads at once.
constexpr int64_t kStscRead = 65532;

struct LongFilm {
  const char* file;
  int64_t duration_ms;
  // Bytes a cold preview may read at most: without B-frames the video tables
  // the open reads are small whatever the length.
  int64_t cold_bytes;
};

void PrintTo(const LongFilm& film, std::ostream* out) {
  *out << film.file;
}

class LongFilms : public SessionTest, public ::testing::WithParamInterface<LongFilm> {};

// Requests for the sample-to-chunk entries of a whole table, when the demuxer
// reads the video's by position (it is larger than its buffer), else 0.
int64_t StscRequests(const std::string& path) {
  const auto layout = testsupport::ReadMp4Layout(path);
  const int64_t bytes = layout ? layout->VideoTableSize("stsc") : 0;
  return bytes > kBuffer ? bytes / kStscRead + 1 : 0;
}

TEST_P(LongFilms, ColdAtStartMiddleAndEndThenWarm) {
  const LongFilm& film = GetParam();
  const std::string id = ServeMedia(film.file);
  const int64_t stsc_requests = StscRequests(MediaPath(film.file));
  // Half-way through a key frame interval, so that the drift cannot move the
  // expected key frame past the time.
  const int64_t middle = film.duration_ms / 2 / kKeyIntervalMs * kKeyIntervalMs + 1000;
  const int64_t end = film.duration_ms - 1000;
  int token = 1;
  for (const int64_t time_ms : {int64_t{1000}, middle, end}) {
    SCOPED_TRACE(time_ms);
    const Preview cold = Run(Token(token), film.file, time_ms);
    const nlohmann::json s = Stats(Token(token));
    ASSERT_TRUE(cold.ok) << s.dump();
    const int64_t nominal = time_ms / kKeyIntervalMs * kKeyIntervalMs;
    EXPECT_GE(cold.ms, nominal);
    EXPECT_LE(cold.ms, nominal + kDriftMs);
    EXPECT_EQ(s["warm"], false);
    // Megabytes of ctts in reads past the buffer, not one request per 32 KiB.
    EXPECT_LE(s["io_reads"].get<int64_t>(), kColdRequests + stsc_requests);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), film.cold_bytes);
    std::printf("%s cold at %lld ms: shown %lld ms, %lld bytes in %lld requests, %lld us\n",
                film.file, static_cast<long long>(time_ms), static_cast<long long>(cold.ms),
                s["io_bytes"].get<long long>(), s["io_reads"].get<long long>(),
                s["elapsed_us"].get<long long>());

    // Warm, a key frame away: the windows read for the cold preview hold it.
    const int64_t next =
        time_ms > kKeyIntervalMs ? time_ms - kKeyIntervalMs : time_ms + kKeyIntervalMs;
    const Preview near = Run(Token(token + 1), film.file, next);
    const nlohmann::json w = Stats(Token(token + 1));
    ASSERT_TRUE(near.ok) << w.dump();
    EXPECT_EQ(w["warm"], true);
    EXPECT_LE(w["io_reads"].get<int64_t>(), 1);
    EXPECT_LE(w["io_bytes"].get<int64_t>(), kBuffer);
    // Warm, far away: the two table windows and the key frame (in one or two
    // buffers), and further into the film the sample-to-chunk entries up to it
    // that the run before did not read (each read once per open video).
    const int64_t far =
        (time_ms + film.duration_ms / 3) % film.duration_ms / kKeyIntervalMs * kKeyIntervalMs +
        1000;
    const Preview away = Run(Token(token + 2), film.file, far);
    const nlohmann::json a = Stats(Token(token + 2));
    ASSERT_TRUE(away.ok) << a.dump();
    EXPECT_GE(away.ms, far / kKeyIntervalMs * kKeyIntervalMs);
    EXPECT_LE(away.ms, far / kKeyIntervalMs * kKeyIntervalMs + kDriftMs);
    EXPECT_LE(a["io_reads"].get<int64_t>(), 4 + (far > time_ms ? stsc_requests : 0));
    std::printf("%s warm at %lld ms: %lld bytes in %lld requests; at %lld ms: %lld in %lld\n",
                film.file, static_cast<long long>(next), w["io_bytes"].get<long long>(),
                w["io_reads"].get<long long>(), static_cast<long long>(far),
                a["io_bytes"].get<long long>(), a["io_reads"].get<long long>());
    EXPECT_EQ(Session("close/" + id), "closing\n");
    token += 3;
  }
}

INSTANTIATE_TEST_SUITE_P(Films, LongFilms,
                         ::testing::Values(
                             // 540,000 samples with B-frames and audio: 11 MB of video tables.
                             LongFilm{"h264_150m_60fps.mp4", 9000000, kRunBytes},
                             // 518,400 samples with B-frames and audio: 8.3 MB of video tables.
                             LongFilm{"h264_6h_24fps.mp4", 21600000, kRunBytes},
                             LongFilm{"h264_3h_4audio.mp4", 10800000, 3 << 20},
                             // Without B-frames: no ctts.
                             LongFilm{"h264_3h_nobframes.mp4", 10800000, 512 << 10},
                             LongFilm{"h264_3h_60fps.mp4", 10800000, 512 << 10}),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t BigEndian32(const std::string& data, int64_t at) {
  uint32_t value = 0;
  for (int64_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(data[at + i]);
  return value;
}

void PutBigEndian32(std::string& data, int64_t at, uint32_t value) {
  for (int64_t i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A lie told by the video track's sample tables: an edit of the table's
// entries (after its box header, version and flags), keeping every box size.
struct TableLie {
  const char* name;
  const char* table;
  void (*edit)(std::string& data, int64_t entries, int64_t end);
  // A long film: tables smaller than the reader's buffer are read while
  // opening, as FFmpeg reads them.
  const char* file = "h264_3h_4audio.mp4";
};

// stsz: sample size field (0), count, then one size per sample.
void OverflowingSizes(std::string& data, int64_t entries, int64_t end) {
  const int64_t count = BigEndian32(data, entries + 4);
  for (int64_t i = count / 2; i < count && entries + 8 + 4 * i + 4 <= end; ++i) {
    PutBigEndian32(data, entries + 8 + 4 * i, 0xFFFFFFF0u);
  }
}

// stco: count, then one offset per chunk.
void OffsetsPastTheEnd(std::string& data, int64_t entries, int64_t end) {
  const int64_t count = BigEndian32(data, entries);
  for (int64_t i = count / 2; i < count && entries + 4 + 4 * i + 4 <= end; ++i) {
    PutBigEndian32(data, entries + 4 + 4 * i, 0xFFFFFF00u);
  }
}

// ctts: count, then (sample count, offset) pairs: half of them counted.
void ShortCtts(std::string& data, int64_t entries, int64_t) {
  PutBigEndian32(data, entries, BigEndian32(data, entries) / 2);
}

// stsc: count, then (first chunk, samples per chunk, description) entries.
void EmptyChunks(std::string& data, int64_t entries, int64_t end) {
  const int64_t count = BigEndian32(data, entries);
  for (int64_t i = count / 2; i < count && entries + 4 + 12 * i + 12 <= end; ++i) {
    PutBigEndian32(data, entries + 4 + 12 * i + 4, 0);
  }
}

void ChunksBackwards(std::string& data, int64_t entries, int64_t end) {
  const int64_t count = BigEndian32(data, entries);
  for (int64_t i = count / 2; i < count && entries + 4 + 12 * i + 12 <= end; ++i) {
    PutBigEndian32(data, entries + 4 + 12 * i, 2);
  }
}

// stts: count, then (sample count, delta) pairs: a delta of -1 in 32 bits.
void WrappingTimeStep(std::string& data, int64_t entries, int64_t) {
  PutBigEndian32(data, entries + 8, 0xFFFFFFFFu);
}

class LyingTables : public SessionTest, public ::testing::WithParamInterface<TableLie> {};

TEST_P(LyingTables, EndWithAWordWithinTheRunLimits) {
  const TableLie& lie = GetParam();
  const char* file = lie.file;
  const auto layout = testsupport::ReadMp4Layout(MediaPath(file));
  ASSERT_TRUE(layout);
  std::string data = ReadFile(MediaPath(file));
  bool edited = false;
  for (const testsupport::Mp4Track& track : layout->tracks) {
    if (track.handler != "vide") continue;
    for (const testsupport::Mp4Box& box : track.tables) {
      if (box.type != lie.table) continue;
      lie.edit(data, box.begin + 12, box.end);  // box header (8), version and flags (4)
      edited = true;
    }
  }
  ASSERT_TRUE(edited) << "fixture: the video track has a " << lie.table;
  const std::string id = ResourceId(std::string("lie_") + lie.name);
  const int64_t size = static_cast<int64_t>(data.size());
  server.ServeBytes("/" + id, std::move(data));

  // Times in the second half, where the edited entries lie (a failed run
  // closes the video, so the second run opens it again).
  int token = 1;
  for (const int64_t time_ms : {int64_t{7201000}, int64_t{10001000}}) {
    SCOPED_TRACE(time_ms);
    ASSERT_EQ(Session("start/" + Token(token) + "/" + std::to_string(server.port()) + "/" + id +
                      "/mov/" + std::to_string(time_ms) + "/" + std::to_string(size)),
              "accepted\n");
    const std::string reply = WaitResult(Token(token));
    const nlohmann::json s = Stats(Token(token));
    const Preview p = ParsePreview(reply);
    if (std::string(lie.name) == "wrapping_time_step") {
      // FFmpeg reads a step above its limit as one tick: a picture at or
      // before the time, or a failure.
      EXPECT_TRUE(p.ok || reply == "failed\n") << reply.substr(0, 12);
      if (p.ok) {
        EXPECT_LE(p.ms, time_ms);
      }
    } else {
      EXPECT_EQ(reply, "failed\n") << s.dump();
      EXPECT_EQ(s["failure"], "decode");
    }
    EXPECT_LE(s["io_reads"].get<int64_t>(), kRunRequests);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), kRunBytes);
    std::printf("%s at %lld ms: %s", lie.name, static_cast<long long>(time_ms),
                p.ok ? "shown\n" : reply.c_str());
    std::printf("  %s\n", s.dump().c_str());
    ++token;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lies, LyingTables,
    ::testing::Values(TableLie{"overflowing_sizes", "stsz", OverflowingSizes},
                      TableLie{"offsets_past_the_end", "stco", OffsetsPastTheEnd},
                      TableLie{"short_ctts", "ctts", ShortCtts},
                      TableLie{"wrapping_time_step", "stts", WrappingTimeStep},
                      // A sample-to-chunk table read by position (an entry per
                      // chunk of one or two video samples beside the audio).
                      TableLie{"empty_chunks", "stsc", EmptyChunks, "h264_150m_60fps.mp4"},
                      TableLie{"chunks_backwards", "stsc", ChunksBackwards, "h264_150m_60fps.mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sessiontest
