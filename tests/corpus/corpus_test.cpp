// SPDX-License-Identifier: GPL-2.0-or-later
// Files made by tools other than ours (tests/media/make_corpus.sh), each previewed
// through the real add-on in the host stand-in, in both protocols, at three times:
// in protocol 2 every time once cold (video closed before) and once warm (right after
// a preview at another time). Each preview must show a key frame of the file (its
// time as ffprobe lists it; in protocol 2 the last one at or before the time), at the
// size the fit rule gives for the display aspect and turn, with the picture of that
// key frame as ffmpeg decodes it, reading few bytes (protocol 2), and print nothing on
// stderr. A file that protocol 2 answers with a failure (a large Matroska file without
// index) is checked for that answer. The facts about each file come from the manifest
// (corpus_manifest.py).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/preview_image.h"
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

enum class Protocol { kSession, kLegacy };
enum Scope { kNone = 0, kSessionOnly = 1, kLegacyOnly = 2, kBoth = 3 };

// One row: a file of the corpus, what the system answers for it, and a defect known
// today that the row waits for (skipped with its name until the fix lands).
struct CorpusCase {
  const char* file;
  const char* known_defect = nullptr;  // name of the defect
  Scope defect_scope = kNone;          // protocols it hits
  // A file protocol 2 answers with a failure: its failure word and phase, and the
  // bytes it may read first; whether protocol 1 answers "failed" for it too (it
  // has no read limit, so it previews a large file without index).
  const char* session_failure = nullptr;
  const char* session_phase = nullptr;
  int64_t failure_bytes = 65536;
  bool legacy_fails = false;
};

// Our FFmpeg is built without zlib (the add-on links FFmpeg alone), so a
// Matroska track compressed with zlib (mkvmerge --compression zlib; mkvmerge never
// compresses video by default) fails with "decode" once its first block is read.
// The host stand-in echoes the add-on's error-level log lines to stderr; a run
// that fails as the row expects writes one.
bool IsAddonErrorLine(const std::string& line) {
  return line.rfind("[add-on log 3] ", 0) == 0;
}

// clang-format off
const CorpusCase kCases[] = {
    {"dvd_ntsc_32x27.mkv"},
    {"dvd_pal_64x45.mkv"},
    {"ff_edit_list.mp4"},
    {"ff_faststart.mp4"},
    {"ff_frag_empty_moov.mp4"},
    {"ff_frag_sidx_audio.mp4"},
    {"ff_negative_cts.mp4"},
    {"gst_1080p_coded_1088.mp4"},
    {"gst_default_tags.mp4"},
    {"gst_matroskamux.mkv"},
    {"gst_matroskamux_live.mkv"},
    {"gst_mp4mux_avc3.mp4"},
    {"gst_mp4mux_fragmented.mp4"},
    {"gst_mp4mux_hev1.mp4"},
    {"gst_mp4mux_hvc1.mp4"},
    {"gst_mp4mux_moov_end.mp4"},
    {"gst_mp4mux_moov_first.mp4"},
    {"gst_qtmux.mov"},
    {"h264_1916x1076.mkv"},
    {"h264_4096_bt2020_sdr.mkv"},
    {"h264_4096_bt601_525.mkv"},
    {"h264_4096_bt601_625.mkv"},
    {"h264_4096_bt709.mkv"},
    {"h264_422.mkv"},
    {"h264_444.mp4"},
    {"h264_high10.mkv"},
    {"h264_vfr.mkv"},
    {"h264_vfr.mp4"},
    {"handbrake_ntsc.mp4"},
    {"handbrake_pal.mkv"},
    {"hevc_422_10.mkv"},
    {"hevc_cra_open_gop.mkv"},
    {"hevc_cra_open_gop.mp4"},
    {"mkv_blockgroups.mkv"},
    {"mkv_chapters_tags.mkv"},
    {"mkv_cover_fonts_subs.mkv"},
    {"mkv_lacing.mkv"},
    {"mkv_no_seekhead.mkv"},
    {"mkv_remux_14_tracks.mkv"},
    {"mkv_two_video.mkv"},
    {"mkv_video_tenth.mkv"},
    {"mkv_zlib.mkv", nullptr, kNone, "decode", "decode", 131072, true},
    {"mp4_stsd_last.mp4"},
    {"mp4_stsd_middle.mp4"},
    {"mp4_ten_tracks.mp4"},
    {"phone_android_rot90.mov"},
    {"phone_hdr10.mp4"},
    {"phone_hlg_rot90.mov"},
    {"vlc_mp4.mp4"},
    // Key frames deep in clusters of about 128 KiB, no Cues: a warm preview reads
    // from the key frame's block, not from its cluster's start.
    {"x264_cli.mkv"},
    {"x264_cli_large.mkv", nullptr, kNone, "decode", "seek"},
    {"x264_cli_open_gop.mkv"},
    {"x264_intra_refresh.mkv"},
    {"x264_intra_refresh.mp4"},
};
// clang-format on

std::string CorpusPath(const std::string& name) {
  return std::string(VELMORIN_CORPUS_DIR) + "/" + name;
}

// The manifest, read once.
const nlohmann::json& Manifest() {
  static const nlohmann::json manifest = [] {
    std::ifstream in(CorpusPath("corpus.json"));
    return nlohmann::json::parse(in, nullptr, false);
  }();
  return manifest;
}

const nlohmann::json* Describe(const std::string& name) {
  const nlohmann::json& m = Manifest();
  if (m.is_discarded() || !m.contains("files")) return nullptr;
  for (const nlohmann::json& f : m["files"]) {
    if (f["name"] == name) return &f;
  }
  return nullptr;
}

// Redirects fd 2 into a temporary file while alive; Take() returns what was written.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), 2);
  }
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Take() {
    Restore();
    std::string text;
    if (file_ == nullptr) return text;
    std::rewind(file_);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_ = nullptr;
  int saved_ = -1;
};

// The preview's luma stretched over the reference grid by area averaging (full-range
// BT.601 luma of its RGB, as the reference is made).
std::vector<double> GridLuma(const testsupport::JpegRgb& jpeg, int grid_w, int grid_h) {
  std::vector<double> grid;
  grid.reserve(static_cast<size_t>(grid_w) * grid_h);
  for (int gy = 0; gy < grid_h; ++gy) {
    const int y0 = gy * jpeg.height / grid_h;
    const int y1 = std::max(y0 + 1, (gy + 1) * jpeg.height / grid_h);
    for (int gx = 0; gx < grid_w; ++gx) {
      const int x0 = gx * jpeg.width / grid_w;
      const int x1 = std::max(x0 + 1, (gx + 1) * jpeg.width / grid_w);
      double sum = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const unsigned char* p = &jpeg.rgb[(static_cast<size_t>(y) * jpeg.width + x) * 3];
          sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        }
      }
      grid.push_back(sum / ((y1 - y0) * (x1 - x0)));
    }
  }
  return grid;
}

// Mean absolute difference between the preview's grid and the reference. With
// `fit_levels`, the preview is compared with the best linear map of the reference
// (a * ref + b, least squares) instead: two tone mappings of one HDR picture differ in
// level and contrast, not in what is where.
double LumaDifference(const std::vector<double>& grid, const unsigned char* reference,
                      bool fit_levels) {
  const size_t n = grid.size();
  double a = 1;
  double b = 0;
  if (fit_levels) {
    double mean_r = 0;
    double mean_g = 0;
    for (size_t i = 0; i < n; ++i) {
      mean_r += reference[i];
      mean_g += grid[i];
    }
    mean_r /= static_cast<double>(n);
    mean_g /= static_cast<double>(n);
    double var = 0;
    double cov = 0;
    for (size_t i = 0; i < n; ++i) {
      var += (reference[i] - mean_r) * (reference[i] - mean_r);
      cov += (reference[i] - mean_r) * (grid[i] - mean_g);
    }
    a = var > 0 ? cov / var : 0;
    b = mean_g - a * mean_r;
  }
  double total = 0;
  for (size_t i = 0; i < n; ++i) total += std::fabs(grid[i] - (a * reference[i] + b));
  return total / static_cast<double>(n);
}

// The picture thresholds, on the 96x54 grid. The right key frame, JPEG-coded at the
// preview size and scaled by another scaler (also from 4:2:2, 4:4:4 and 10-bit sources),
// differs from ffmpeg's picture by at most 2.32 over most of the corpus; sharp-edged
// bars turned a quarter (the phone clip) and SMPTE-C bars converted to BT.709 primaries
// (ours at the preview size, the reference's by zscale at full size) by up to 3.3
// (measured). The next key frame of the same file differs by 9.5 or more in the
// 1-second clips and by 3.5 or more in the SD and phone clips (the test card moves and
// counts), so there, as for key frames only 40 ms apart (4K and odd-size clips, about 1),
// the time check tells the frames apart and this one the picture's fidelity. HDR: the
// reference is tone-mapped with Hable's curve, the add-on uses
// swscale's; after fitting levels (see LumaDifference) the right key frame still
// differs by 8.7 (HLG) and 20.4 (HDR10), so for HDR this only catches a gross fault
// (a picture without tone mapping, another picture); the time check names the frame.
constexpr double kSdrLimit = 3.5;
constexpr double kHdrLimit = 25.0;

class CorpusTest : public SessionTest, public ::testing::WithParamInterface<CorpusCase> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    const nlohmann::json* d = Describe(GetParam().file);
    ASSERT_NE(d, nullptr) << "not in the manifest: " << GetParam().file;
    desc_ = *d;
    name_ = desc_["name"].get<std::string>();
    id_ = ResourceId(name_);
    server.Serve("/" + id_, CorpusPath(name_));
    for (const auto& k : desc_["key_frames"]) {
      keys_.emplace_back(k[0].get<int64_t>(), k[1].get<int64_t>());
    }
    std::ifstream ref(CorpusPath(name_ + ".ref"), std::ios::binary);
    references_.assign(std::istreambuf_iterator<char>(ref), std::istreambuf_iterator<char>());
    grid_w_ = Manifest()["ref_width"].get<int>();
    grid_h_ = Manifest()["ref_height"].get<int>();
  }

  std::string Container() const { return desc_["container"].get<std::string>(); }
  bool Hdr() const {
    const std::string trc = desc_["color"][2].get<std::string>();
    return trc == "smpte2084" || trc == "arib-std-b67";
  }

  // Three times: the first key frame (0 when it lies before), the middle of the group of
  // pictures after the middle key frame, and just after the last key frame.
  std::vector<int64_t> Times() const {
    // 0 lies before the first key frame of a video that starts after it
    // (ffmpeg's fragmented MP4 with B-frames: 80 ms).
    const int64_t first = 0;
    const size_t mid = keys_.size() / 2;
    const int64_t middle = mid + 1 < keys_.size() ? (keys_[mid].first + keys_[mid + 1].first) / 2
                                                  : keys_[mid].first + 20;
    return {first, std::max(middle, first), keys_.back().first + 20};
  }

  // Index of the key frame at `ms` (ffprobe's millisecond rounding may differ by 1).
  int KeyAt(int64_t ms) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (std::llabs(keys_[i].first - ms) <= 1) return static_cast<int>(i);
    }
    // A key frame before the presentation start (an MP4 edit list that begins
    // after it) is shown stamped 0 ms.
    if (ms == 0 && !keys_.empty() && keys_.front().first < 0) return KeyFor(0);
    return -1;
  }
  // The key frame protocol 2 shows for a time: the last at or before it, else the first.
  int KeyFor(int64_t ms) const {
    int found = 0;
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].first <= ms) found = static_cast<int>(i);
    }
    return found;
  }

  // Runs one preview; returns its reply, and what fd 2 got in `noise`.
  std::string RunOnce(Protocol protocol, const std::string& token, int64_t ms, std::string* noise) {
    StderrCapture capture;
    std::string reply;
    if (protocol == Protocol::kSession) {
      const std::string start = Session("start/" + token + "/" + std::to_string(server.port()) +
                                        "/" + id_ + "/" + Container() + "/" + std::to_string(ms) +
                                        "/" + std::to_string(desc_["size"].get<int64_t>()));
      reply = start == "accepted\n" ? WaitResult(token) : "start: " + start;
    } else {
      const std::string start = Command("start/" + token + "/" + std::to_string(server.port()) +
                                        "/" + id_ + "/" + Container() + "/" + std::to_string(ms));
      reply = start == "accepted\n" ? WaitResult(token, "result/") : "start: " + start;
    }
    *noise = capture.Take();
    return reply;
  }

  // Checks one preview. `label` names the run in messages.
  void CheckPreview(Protocol protocol, const std::string& reply, int64_t ms,
                    const std::string& label) {
    const Preview p = ParsePreview(reply);
    ASSERT_TRUE(p.ok) << label << ": no picture, reply " << reply.substr(0, 16);
    const int key = KeyAt(p.ms);
    ASSERT_GE(key, 0) << label << ": shown " << p.ms << " ms is no key frame of the file";
    if (protocol == Protocol::kSession) {
      const int expected = KeyFor(ms);
      EXPECT_EQ(key, expected) << label << ": shown " << p.ms << " ms, the key frame for " << ms
                               << " ms is at " << keys_[expected].first << " ms";
      if (keys_.front().first <= ms) {
        EXPECT_LE(p.ms, ms + 1) << label;
      }
    }

    // Size: the fit rule on the display aspect, a quarter turn swapping the sides.
    const int w = desc_["width"].get<int>();
    const int h = desc_["height"].get<int>();
    const AVRational sar{desc_["sar"][0].get<int>(), desc_["sar"][1].get<int>()};
    const bool quarter = std::abs(desc_["rotation"].get<int>()) % 180 == 90;
    int32_t fit_w = 0;
    int32_t fit_h = 0;
    ASSERT_TRUE(quarter
                    ? preview::FitPreviewSize(h, w, AVRational{sar.den, sar.num}, &fit_w, &fit_h)
                    : preview::FitPreviewSize(w, h, sar, &fit_w, &fit_h));
    EXPECT_EQ(p.width, fit_w & ~1) << label;
    EXPECT_EQ(p.height, fit_h & ~1) << label;

    // Picture.
    const size_t grid = static_cast<size_t>(grid_w_) * grid_h_;
    const unsigned char* reference =
        references_.size() >= (key + 1) * grid ? &references_[key * grid] : nullptr;
    const bool blank = reference == nullptr || std::all_of(reference, reference + grid,
                                                           [](unsigned char c) { return c == 0; });
    if (blank) {
      std::printf("[   NOTE   ] %s %s: ffmpeg shows no picture at %lld ms; picture not compared\n",
                  name_.c_str(), label.c_str(), static_cast<long long>(p.ms));
      return;
    }
    if (const char* dump = std::getenv("VELMORIN_CORPUS_DUMP")) {
      // For a look at a picture: VELMORIN_CORPUS_DUMP=<folder> writes every preview.
      std::ofstream(std::string(dump) + "/" + name_ + "." + std::to_string(p.ms) + ".jpg",
                    std::ios::binary)
          << p.jpeg;
    }
    const testsupport::JpegRgb rgb = testsupport::DecodeJpegRgb(p.jpeg);
    ASSERT_TRUE(rgb.ok) << label;
    const double difference = LumaDifference(GridLuma(rgb, grid_w_, grid_h_), reference, Hdr());
    EXPECT_LE(difference, Hdr() ? kHdrLimit : kSdrLimit)
        << label << ": picture of " << p.ms << " ms differs from ffmpeg's by " << difference;
    std::printf("[  FIGURE  ] %s %s: shown %lld ms, %dx%d, luma difference %.2f\n", name_.c_str(),
                label.c_str(), static_cast<long long>(p.ms), p.width, p.height, difference);
  }

  void PrintStats(const nlohmann::json& stats, const std::string& label) const {
    std::printf("[  FIGURE  ] %s %s: stats %s\n", name_.c_str(), label.c_str(),
                stats.dump().c_str());
  }

  int64_t KeyFrameBytes(const std::string& reply) const {
    const Preview p = ParsePreview(reply);
    const int key = KeyAt(p.ms);
    return key >= 0 ? keys_[key].second : 0;
  }

  // Bytes a cold session preview may read: 1.5 x its key frame + the index (Matroska
  // Cues; MP4 moov, sidx and mfra) + 256 KiB. A Matroska file without Cues is read whole
  // by its first run (it is under the run's 8 MiB).
  // A fragmented MP4 without sidx or mfra has its fragments' headers for index: FFmpeg
  // reads each while opening, one 32 KiB request a fragment.
  int64_t ColdLimit(int64_t key_bytes) const {
    if (Container() == "matroska" && !desc_.value("has_cues", false)) {
      return desc_["size"].get<int64_t>() + 262144;
    }
    return key_bytes * 3 / 2 + desc_["index_bytes"].get<int64_t>() +
           32768 * desc_.value("fragments", int64_t{0}) + 262144;
  }

  // Any text on stderr fails the row: FFmpeg's messages and ours go to the host's
  // log. A run that fails as expected may leave its one error line (see above).
  void CheckNoise(const std::string& noise, const std::string& label, bool failure_expected) {
    std::istringstream lines(noise);
    std::string line;
    while (std::getline(lines, line)) {
      if (failure_expected && IsAddonErrorLine(line)) continue;
      ADD_FAILURE() << label << ": the host's stderr got: " << line;
    }
  }

  void RunRow(Protocol protocol) {
    const CorpusCase& row = GetParam();
    const Scope scope = protocol == Protocol::kSession ? kSessionOnly : kLegacyOnly;
    // VELMORIN_CORPUS_KNOWN=1 runs them anyway, to see whether a fix has landed.
    if (row.known_defect != nullptr && (row.defect_scope & scope) &&
        std::getenv("VELMORIN_CORPUS_KNOWN") == nullptr) {
      GTEST_SKIP() << "known defect " << row.known_defect;
    }
    const std::vector<int64_t> times = Times();
    if (protocol == Protocol::kSession && row.session_failure != nullptr) {
      ExpectSessionFailure(times);
      return;
    }
    if (protocol == Protocol::kLegacy && row.legacy_fails) {
      ExpectLegacyFailure(times);
      return;
    }
    int token = 1;
    for (size_t i = 0; i < times.size(); ++i) {
      std::string noise;
      const std::string label = (protocol == Protocol::kSession ? "cold at " : "protocol 1 at ") +
                                std::to_string(times[i]) + " ms";
      server.ClearLog();
      const std::string reply = RunOnce(protocol, Token(token), times[i], &noise);
      const int64_t bytes = server.TotalBytesSent();
      const int requests = server.RequestCount();
      CheckNoise(noise, label, false);
      CheckPreview(protocol, reply, times[i], label);
      std::printf("[  FIGURE  ] %s %s: %lld bytes in %d requests\n", name_.c_str(), label.c_str(),
                  static_cast<long long>(bytes), requests);
      if (protocol == Protocol::kLegacy) {
        EXPECT_EQ(Command("release/" + Token(token++)), "released\n");
        continue;
      }
      const nlohmann::json cold = Stats(Token(token++));
      PrintStats(cold, label);
      EXPECT_EQ(cold["warm"], false) << label;
      EXPECT_LE(bytes, ColdLimit(KeyFrameBytes(reply))) << label;

      // Warm: the next time on the open video.
      const int64_t next = times[(i + 1) % times.size()];
      const std::string warm_label = "warm at " + std::to_string(next) + " ms";
      server.ClearLog();
      const std::string warm = RunOnce(protocol, Token(token), next, &noise);
      const int64_t warm_bytes = server.TotalBytesSent();
      CheckNoise(noise, warm_label, false);
      CheckPreview(protocol, warm, next, warm_label);
      std::printf("[  FIGURE  ] %s %s: %lld bytes in %d requests\n", name_.c_str(),
                  warm_label.c_str(), static_cast<long long>(warm_bytes), server.RequestCount());
      const nlohmann::json warm_stats = Stats(Token(token++));
      PrintStats(warm_stats, warm_label);
      EXPECT_EQ(warm_stats["warm"], true) << warm_label;
      EXPECT_LE(warm_bytes, KeyFrameBytes(warm) * 3 / 2 + 65536) << warm_label;
      EXPECT_EQ(Session("close/" + id_), "closing\n");
    }
  }

  // Every run fails at once with the row's failure, reading no more than the header
  // block (a Matroska file over 8 MiB without index entries).
  void ExpectSessionFailure(const std::vector<int64_t>& times) {
    const CorpusCase& row = GetParam();
    int token = 1;
    for (const int64_t ms : times) {
      std::string noise;
      const std::string label = "at " + std::to_string(ms) + " ms";
      server.ClearLog();
      EXPECT_EQ(RunOnce(Protocol::kSession, Token(token), ms, &noise), "failed\n") << label;
      CheckNoise(noise, label, true);
      const nlohmann::json stats = Stats(Token(token++));
      PrintStats(stats, label);
      EXPECT_EQ(stats["failure"], row.session_failure) << label;
      EXPECT_EQ(stats["phase"], row.session_phase) << label;
      EXPECT_LE(server.TotalBytesSent(), row.failure_bytes) << label;
      // A failed run leaves no open video behind.
      EXPECT_EQ(Session("close/" + id_), "missing\n") << label;
    }
  }

  // Protocol 1 answers "failed" for the same files (it has no statistics).
  void ExpectLegacyFailure(const std::vector<int64_t>& times) {
    int token = 1;
    for (const int64_t ms : times) {
      std::string noise;
      const std::string label = "protocol 1 at " + std::to_string(ms) + " ms";
      EXPECT_EQ(RunOnce(Protocol::kLegacy, Token(token), ms, &noise), "failed\n") << label;
      CheckNoise(noise, label, true);
      EXPECT_EQ(Command("release/" + Token(token++)), "released\n") << label;
    }
  }

  nlohmann::json desc_;
  std::string name_;
  std::string id_;
  std::vector<std::pair<int64_t, int64_t>> keys_;  // (pts ms, packet bytes)
  std::vector<unsigned char> references_;
  int grid_w_ = 0;
  int grid_h_ = 0;
};

TEST_P(CorpusTest, Session) {
  RunRow(Protocol::kSession);
}

TEST_P(CorpusTest, Legacy) {
  RunRow(Protocol::kLegacy);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.file;
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace
}  // namespace sessiontest
