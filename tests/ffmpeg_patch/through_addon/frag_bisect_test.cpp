// SPDX-License-Identifier: GPL-2.0-or-later
// Session previews of a 2-hour fragmented MP4 without sidx or mfra (3,600
// fragments): cold at the start, middle and end within a few requests, warm
// ones reading the key frame, each showing the key frame that a whole read
// of the file names (Debian's ffprobe); and the lying copies of the film end
// with a failure word within the run's limits, never with a picture.
#include <filesystem>
#include <iterator>
#include <map>
#include <string>

#include "tests/media/frag_films.h"
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

std::string FilmPath(const std::string& name) {
  return std::string(VELMORIN_FRAG_FILMS_DIR) + "/" + name;
}

class FragBisect : public SessionTest {
 protected:
  std::string Serve(const std::string& name) {
    const std::string id = ResourceId(name);
    server.Serve("/" + id, FilmPath(name));
    return id;
  }

  Preview RunFilm(const std::string& token, const std::string& name, int64_t time_ms) {
    const auto size = std::filesystem::file_size(FilmPath(name));
    EXPECT_EQ(
        Session("start/" + token + "/" + std::to_string(server.port()) + "/" + ResourceId(name) +
                "/mov/" + std::to_string(time_ms) + "/" + std::to_string(size)),
        "accepted\n");
    return ParsePreview(WaitResult(token));
  }

  // The latest key frame at or before time_ms, and its packet size.
  static std::pair<int64_t, int64_t> KeyFrameAtOrBefore(const std::map<int64_t, int64_t>& keys,
                                                        int64_t time_ms) {
    auto it = keys.upper_bound(time_ms);
    if (it == keys.begin()) return {-1, 0};
    --it;
    return *it;
  }
};

// The key frames of the whole film, once for the suite.
const std::map<int64_t, int64_t>& FilmKeyFrames() {
  static const std::map<int64_t, int64_t> keys = KeyFrameSizes(FilmPath(testmedia::kFragFilm));
  return keys;
}

TEST_F(FragBisect, ColdPreviewsAnywhereReadAFewWindows) {
  const std::map<int64_t, int64_t>& keys = FilmKeyFrames();
  ASSERT_EQ(keys.size(), static_cast<size_t>(testmedia::kFragFilmFragments));
  const std::string id = Serve(testmedia::kFragFilm);
  int token = 1;
  // The start, between key frames, the reported 1:48:00, the middle, the last
  // fragment, past the end.
  for (const int64_t time_ms : {0, 1000, 3599999, 6480333, 3601000, 7198500, 7199999, 9000000}) {
    SCOPED_TRACE(time_ms);
    server.ClearLog();
    const Preview p = RunFilm(Token(token), testmedia::kFragFilm, time_ms);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ms, KeyFrameAtOrBefore(keys, time_ms).first);
    const nlohmann::json s = Stats(Token(token));
    EXPECT_EQ(s["warm"], false);
    EXPECT_EQ(s["failure"], "none");
    EXPECT_EQ(s["actual_ms"], p.ms);
    // The header block, a window per probe (log2 of 3,600 fragments and a
    // few), the key frame: far within the run's 512 requests and 8 MiB.
    EXPECT_LE(s["io_reads"].get<int64_t>(), 32);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), 1 << 20);
    EXPECT_EQ(Session("close/" + id), "closing\n");
    ++token;
  }
}

TEST_F(FragBisect, WarmPreviewsReadLittleMoreThanTheKeyFrame) {
  const std::map<int64_t, int64_t>& keys = FilmKeyFrames();
  ASSERT_FALSE(keys.empty());
  Serve(testmedia::kFragFilm);
  int token = 1;
  ASSERT_TRUE(RunFilm(Token(token++), testmedia::kFragFilm, 5400000).ok);
  // Forward, backward, the same key frame again, its neighbours, far away and
  // back to the start.
  for (const int64_t time_ms : {5400500, 5401999, 5402000, 5399999, 1000, 7199000, 5400000}) {
    SCOPED_TRACE(time_ms);
    const auto [key_ms, key_size] = KeyFrameAtOrBefore(keys, time_ms);
    const Preview p = RunFilm(Token(token), testmedia::kFragFilm, time_ms);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ms, key_ms);
    const nlohmann::json s = Stats(Token(token));
    EXPECT_EQ(s["warm"], true);
    EXPECT_EQ(s["failure"], "none");
    EXPECT_LE(s["io_reads"].get<int64_t>(), 24);
    EXPECT_LE(s["io_bytes"].get<int64_t>(), 1 << 20);
    ++token;
  }
  // A key frame whose fragment was read before: its bytes, not a window more.
  const auto [key_ms, key_size] = KeyFrameAtOrBefore(keys, 5400000);
  const Preview again = RunFilm(Token(token), testmedia::kFragFilm, 5400100);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.ms, key_ms);
  const nlohmann::json s = Stats(Token(token));
  EXPECT_LE(s["io_reads"].get<int64_t>(), 2);
  EXPECT_LE(s["io_bytes"].get<int64_t>(), key_size + 65536);
}

// A read that fails while the demuxer bisects (the server cuts the answer
// short) fails the run with the reader's word, never with the picture of a
// key frame read before.
TEST_F(FragBisect, ReadFailingWhileBisectingFailsTheRun) {
  const std::string id = Serve(testmedia::kFragFilm);
  int token = 1;
  // The open is the first request; the probes follow.
  for (const int after : {1, 2, 3, 4}) {
    SCOPED_TRACE(after);
    server.SetFault(testsupport::Fault{testsupport::Fault::kShortBody, 100, after});
    const Preview p = RunFilm(Token(token), testmedia::kFragFilm, 6480333);
    EXPECT_FALSE(p.ok);
    const nlohmann::json s = Stats(Token(token));
    EXPECT_EQ(s["failure"], "range");
    EXPECT_EQ(s["io_reads"], after + 1);
    server.SetFault(testsupport::Fault{});
    Session("close/" + id);
    ++token;
  }
}

// Each lying film, cold at times past the lie and after a preview of its
// first fragment (warm where that one showed its picture): "failed" with a
// failure word, within the run's limits.
class LyingFilm : public FragBisect, public ::testing::WithParamInterface<const char*> {};

TEST_P(LyingFilm, PreviewsFailWithinTheLimits) {
  const std::string name = GetParam();
  const std::string id = Serve(name);
  int token = 1;
  for (const bool warm : {false, true}) {
    for (const int64_t time_ms : {4000000, 5000000, 7100000}) {
      SCOPED_TRACE(std::to_string(time_ms) + (warm ? " warm" : " cold"));
      if (warm) RunFilm(Token(token++), name, 1000);
      const std::string reply = [&] {
        const auto size = std::filesystem::file_size(FilmPath(name));
        EXPECT_EQ(Session("start/" + Token(token) + "/" + std::to_string(server.port()) + "/" + id +
                          "/mov/" + std::to_string(time_ms) + "/" + std::to_string(size)),
                  "accepted\n");
        return WaitResult(Token(token));
      }();
      EXPECT_EQ(reply, "failed\n");
      const nlohmann::json s = Stats(Token(token));
      EXPECT_NE(s["failure"], "none");
      EXPECT_LE(s["io_reads"].get<int64_t>(), 512);
      EXPECT_LE(s["io_bytes"].get<int64_t>(), 8 << 20);
      // A failed run closes its video ("missing"); the preview before may have kept it.
      Session("close/" + id);
      ++token;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Films, LyingFilm,
                         ::testing::Values(testmedia::kFragFilmGap, testmedia::kFragFilmBackwards,
                                           testmedia::kFragFilmBadMoof),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace sessiontest
