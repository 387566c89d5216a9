// SPDX-License-Identifier: GPL-2.0-or-later
// Cold and warm session starts on one video through the host stand-in: prints,
// per case, the median elapsed_us, io_bytes and io_reads of the statistics and
// the size of the key frame packet that was shown (the floor for bytes read).
//
//   session_bench [file=h264_1080p_detail.mkv] [runs=9]
//
// frame_us is decode_us + image_us: decoding the key frame, scaling it and
// encoding the picture, the floor for a run's time.
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

template <typename T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? T{} : values[values.size() / 2];
}

class Bench : public SessionTest {
 public:
  void TestBody() override {}
  void Open() { SetUp(); }
  void Close() { TearDown(); }

  void Run(const std::string& file, int runs) {
    // The file under two resource ids: alternating between them makes every
    // first start of an iteration cold and the second one warm.
    const std::string ids[2] = {ResourceId(file + "#a"), ResourceId(file + "#b")};
    for (const auto& id : ids) server.Serve("/" + id, MediaPath(file));
    const auto key_frames = KeyFrameSizes(MediaPath(file));
    const int64_t duration_ms = key_frames.empty() ? 0 : key_frames.rbegin()->first;
    const std::string container = file.ends_with(".mp4") ? "mov" : "matroska";
    struct Figures {
      std::vector<int64_t> elapsed, bytes, reads, key_bytes, frame_cost, io_us;
    };
    std::map<std::string, Figures> cases;
    int token = 1;
    for (int i = 0; i < runs; ++i) {
      for (const char* name : {"cold", "warm"}) {
        const bool cold = name[0] == 'c';
        // Spread the times over the video so that each run seeks elsewhere.
        const int64_t t = duration_ms * ((i * 37 + (cold ? 0 : 50)) % 100) / 100 + 500;
        const std::string tok = Token(token++);
        Session("start/" + tok + "/" + std::to_string(server.port()) + "/" + ids[i % 2] + "/" +
                container + "/" + std::to_string(t) + "/" + std::to_string(MediaSize(file)));
        const Preview p = ParsePreview(WaitResult(tok));
        const nlohmann::json s = Stats(tok);
        if (!p.ok || s.is_discarded()) {
          std::fprintf(stderr, "run failed: %s\n", Session("stats/" + tok).c_str());
          continue;
        }
        if (s["warm"] != !cold)
          std::fprintf(stderr, "%s run had warm=%s\n", name, s["warm"].dump().c_str());
        Figures& f = cases[name];
        f.elapsed.push_back(s["elapsed_us"]);
        f.bytes.push_back(s["io_bytes"]);
        f.reads.push_back(s["io_reads"]);
        // The key frame's own cost: decoding it, scaling and encoding the picture.
        f.frame_cost.push_back(s["decode_us"].get<int64_t>() + s["image_us"].get<int64_t>());
        f.io_us.push_back(s["io_us"]);
        const auto kf = key_frames.find(p.ms);
        f.key_bytes.push_back(kf == key_frames.end() ? 0 : kf->second);
      }
    }
    std::printf("%s, %d runs per case (medians)\n", file.c_str(), runs);
    std::printf("%-6s %11s %10s %9s %9s %9s %8s %9s %8s\n", "case", "elapsed_us", "frame_us",
                "elapsed/f", "io_us", "io_bytes", "io_reads", "kf_bytes", "bytes/kf");
    for (const auto& [name, f] : cases) {
      const int64_t kb = Median(f.key_bytes);
      const int64_t elapsed = Median(f.elapsed);
      const int64_t frame = Median(f.frame_cost);
      const int64_t bytes = Median(f.bytes);
      std::printf("%-6s %11lld %10lld %9.2f %9lld %9lld %8lld %9lld %8.2f\n", name.c_str(),
                  static_cast<long long>(elapsed), static_cast<long long>(frame),
                  frame ? static_cast<double>(elapsed) / frame : 0.0,
                  static_cast<long long>(Median(f.io_us)), static_cast<long long>(bytes),
                  static_cast<long long>(Median(f.reads)), static_cast<long long>(kb),
                  kb ? static_cast<double>(bytes) / kb : 0.0);
    }
  }
};

}  // namespace
}  // namespace sessiontest

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : "h264_1080p_detail.mkv";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  sessiontest::Bench bench;
  bench.Open();
  bench.Run(file, runs);
  bench.Close();
  return 0;
}
