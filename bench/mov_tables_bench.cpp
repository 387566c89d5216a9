// SPDX-License-Identifier: GPL-2.0-or-later
// Prints, for MP4 files, how their sample tables divide between the video track
// and the others, and what opening them costs with and without
// "preview_skip_other_tables": bytes handed to the demuxer, read calls and the
// time of avformat_open_input (median of several opens).
//
// Usage: mov_tables_bench [--reps N] [file...]
//        (default: h264_3h_4audio.mp4 and h264_small.mp4 of the generated test
//        media, 5 repetitions)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ffmpeg_patch/opened_media.h"
#include "tests/media/media_catalog.h"
#include "tests/support/mp4_tables.h"

namespace {

using preview::test::OpenedMedia;
using preview::test::OpenOptions;

struct Figures {
  int64_t bytes_read = 0;
  size_t read_calls = 0;
  double median_ms = 0;
};

bool Measure(const std::string& path, const OpenOptions& options, int repetitions,
             Figures& figures) {
  std::vector<double> open_ms;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    OpenedMedia media(path, "mov", options);
    const auto stop = std::chrono::steady_clock::now();
    if (media.result() < 0) return false;
    open_ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    figures.bytes_read = media.source().bytes_read();
    figures.read_calls = media.source().reads().size();
  }
  std::sort(open_ms.begin(), open_ms.end());
  figures.median_ms = open_ms[open_ms.size() / 2];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      repetitions = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    files = {testmedia::MediaPath("h264_3h_4audio.mp4"), testmedia::MediaPath("h264_small.mp4")};
  }
  std::printf(
      "file\tmoov\tvideo_tables\tother_tables\ttracks\topen_bytes\topen_reads\topen_ms"
      "\tskip_bytes\tskip_reads\tskip_ms\n");
  for (const std::string& path : files) {
    const auto layout = testsupport::ReadMp4Layout(path);
    if (!layout) {
      std::fprintf(stderr, "%s: no moov\n", path.c_str());
      return 1;
    }
    int64_t other = 0;
    for (const auto& track : layout->tracks) {
      if (track.handler != "vide") other += track.SampleTableBytes();
    }
    Figures stock;
    Figures skipping;
    if (!Measure(path, {}, repetitions, stock) ||
        !Measure(path, {{"preview_skip_other_tables", "1"}}, repetitions, skipping)) {
      std::fprintf(stderr, "%s: an open failed\n", path.c_str());
      return 1;
    }
    std::printf("%s\t%lld\t%lld\t%lld\t%zu\t%lld\t%zu\t%.1f\t%lld\t%zu\t%.1f\n", path.c_str(),
                static_cast<long long>(layout->moov.size()),
                static_cast<long long>(layout->VideoTableBytes()), static_cast<long long>(other),
                layout->tracks.size(), static_cast<long long>(stock.bytes_read), stock.read_calls,
                stock.median_ms, static_cast<long long>(skipping.bytes_read), skipping.read_calls,
                skipping.median_ms);
  }
  return 0;
}
