// SPDX-License-Identifier: GPL-2.0-or-later
// The add-on speaks only through the host's log: FFmpeg's messages arrive
// there at debug level, a failed run adds one error line of ours, and nothing
// is written to the process's stderr. Previews that succeed log nothing at
// warning level or above.
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <kodi/c-api/addon_base.h>

#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

using testsupport::Fault;

// Whatever is written to file descriptor 2 while it lives, kept in a file.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture; what was written.
  std::string Take() {
    Restore();
    std::string text;
    if (file_ == nullptr) return "<no capture file>";
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  FILE* file_ = nullptr;
  int saved_ = -1;
};

std::vector<hoststandin::LogEntry> Matching(const std::vector<hoststandin::LogEntry>& log,
                                            const std::string& text) {
  std::vector<hoststandin::LogEntry> found;
  for (const auto& entry : log) {
    if (entry.text.find(text) != std::string::npos) found.push_back(entry);
  }
  return found;
}

std::string Dump(const std::vector<hoststandin::LogEntry>& log) {
  std::string text;
  for (const auto& entry : log)
    text += "  [" + std::to_string(entry.level) + "] " + entry.text + "\n";
  return text;
}

enum class Protocol { kSession, kLegacy };

class HostLog : public SessionTest {
 protected:
  std::string Preview(Protocol protocol, const std::string& file, int64_t time_ms,
                      const std::string& token) {
    if (protocol == Protocol::kSession) {
      EXPECT_EQ(Start(token, file, time_ms), "accepted\n");
      return WaitResult(token);
    }
    EXPECT_EQ(Command("start/" + token + "/" + std::to_string(server.port()) + "/" +
                      ResourceId(file) + "/" + (file.ends_with(".mp4") ? "mov" : "matroska") + "/" +
                      std::to_string(time_ms)),
              "accepted\n");
    const std::string reply = WaitResult(token, "result/");
    EXPECT_EQ(Command("release/" + token), "released\n");
    return reply;
  }
};

struct QuietCase {
  const char* name;
  const char* file;
  int64_t time_ms;
  Protocol protocol;
  // A message FFmpeg writes on this preview, which must come at debug level.
  const char* ffmpeg_says;
};

void PrintTo(const QuietCase& c, std::ostream* os) {
  *os << c.name;
}

class QuietPreview : public HostLog, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietPreview, LeavesStderrEmptyAndTheHostLogBelowWarning) {
  const QuietCase& c = GetParam();
  ServeMedia(c.file);
  StderrCapture capture;
  // Cold, then warm (a session keeps the video; protocol 1 opens afresh).
  const std::string first = Preview(c.protocol, c.file, c.time_ms, Token(1));
  const std::string second = Preview(c.protocol, c.file, c.time_ms, Token(2));
  const std::string written = capture.Take();

  EXPECT_TRUE(ParsePreview(first).ok) << first.substr(0, 12);
  EXPECT_TRUE(ParsePreview(second).ok) << second.substr(0, 12);
  EXPECT_EQ(written, "");
  const auto log = host->Log();
  for (const auto& entry : log) {
    EXPECT_LT(entry.level, ADDON_LOG_WARNING) << entry.text;
  }
  for (const auto& entry : Matching(log, "FFmpeg: ")) {
    EXPECT_EQ(entry.level, ADDON_LOG_DEBUG) << entry.text;
  }
  if (c.ffmpeg_says != nullptr) {
    const auto said = Matching(log, c.ffmpeg_says);
    ASSERT_FALSE(said.empty()) << Dump(log);
    EXPECT_EQ(said.front().text.rfind("FFmpeg: [", 0), 0u) << said.front().text;
  }
  std::printf("%s: %zu log lines\n%s", c.name, log.size(), Dump(log).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Files, QuietPreview,
    ::testing::Values(
        // A cold MP4 over the session's own byte source: FFmpeg cannot tell
        // whether the input is local.
        QuietCase{"Mp4Session", "h264_small.mp4", 1000, Protocol::kSession,
                  "Protocol name not provided"},
        // A small Matroska file without a usable index (one cue point) is read
        // whole: its end comes in the middle of the demuxer's read-ahead.
        QuietCase{"UnindexedMatroskaSession", "h264_one_cue.mkv", 1000, Protocol::kSession,
                  "File ended prematurely"},
        QuietCase{"Mp4Legacy", "h264_small.mp4", 1000, Protocol::kLegacy, nullptr},
        QuietCase{"UnindexedMatroskaLegacy", "h264_one_cue.mkv", 1000, Protocol::kLegacy, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that fails: FFmpeg's account of it at debug level, ours once at error
// level naming the outcome; nothing of the add-on's own on stderr (the host
// stand-in echoes error lines of its log there, as "[add-on log 3] ...").
TEST_F(HostLog, AFailedRunLogsOneErrorLineOfOursInBothProtocols) {
  const std::string file = "h264_1080p.mkv";
  ServeMedia(file);
  server.SetFault(Fault{Fault::kShortRange, 0, 0});
  StderrCapture capture;
  const std::string session = Preview(Protocol::kSession, file, 3000, Token(1));
  const std::string legacy = Preview(Protocol::kLegacy, file, 3000, Token(2));
  const std::string written = capture.Take();
  EXPECT_EQ(session, "failed\n");
  EXPECT_EQ(legacy, "failed\n");

  const auto log = host->Log();
  std::vector<hoststandin::LogEntry> errors;
  for (const auto& entry : log) {
    if (entry.level >= ADDON_LOG_WARNING) errors.push_back(entry);
  }
  ASSERT_EQ(errors.size(), 2u) << Dump(log);
  EXPECT_EQ(errors[0].level, ADDON_LOG_ERROR);
  EXPECT_NE(errors[0].text.find("session preview of " + ResourceId(file) +
                                " at 3000 ms: failed in phase open (failure range)"),
            std::string::npos)
      << errors[0].text;
  EXPECT_EQ(errors[1].level, ADDON_LOG_ERROR);
  EXPECT_NE(errors[1].text.find("legacy preview of http://127.0.0.1:"), std::string::npos)
      << errors[1].text;
  EXPECT_NE(errors[1].text.find("at 3000 ms: failed"), std::string::npos) << errors[1].text;
  // FFmpeg's own words on the refused reply, at debug level.
  const auto refused = Matching(log, "does not carry exactly the requested range");
  ASSERT_FALSE(refused.empty()) << Dump(log);
  for (const auto& entry : refused) EXPECT_EQ(entry.level, ADDON_LOG_DEBUG) << entry.text;
  // Only the stand-in's echo of the two error lines.
  EXPECT_EQ(written,
            "[add-on log 3] " + errors[0].text + "\n[add-on log 3] " + errors[1].text + "\n");
}

}  // namespace
}  // namespace sessiontest
