// SPDX-License-Identifier: GPL-2.0-or-later
// Prints what opening a Matroska file with large attachments costs with and
// without "preview_skip_attachments": bytes handed to the demuxer, read calls
// and the time of avformat_open_input (median and fastest of several opens).
//
// Usage: attachment_skip_bench [file] [repetitions]
//        (default: attach_front.mkv of the generated test media, 9 repetitions)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ffmpeg_patch/opened_media.h"
#include "tests/media/media_catalog.h"

namespace {

using preview::test::OpenedMedia;
using preview::test::OpenOptions;

struct Figures {
  int64_t bytes_read = 0;
  size_t read_calls = 0;
  std::vector<double> open_ms;
};

bool Measure(const std::string& path, const OpenOptions& options, int repetitions,
             Figures& figures) {
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    OpenedMedia media(path, "matroska", options);
    const auto stop = std::chrono::steady_clock::now();
    if (media.result() < 0) return false;
    figures.open_ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    figures.bytes_read = media.source().bytes_read();
    figures.read_calls = media.source().reads().size();
  }
  std::sort(figures.open_ms.begin(), figures.open_ms.end());
  return true;
}

void Print(const char* label, const Figures& figures) {
  std::printf("%-28s bytes read %10lld  read calls %4zu  open median %8.3f ms  fastest %8.3f ms\n",
              label, static_cast<long long>(figures.bytes_read), figures.read_calls,
              figures.open_ms[figures.open_ms.size() / 2], figures.open_ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : testmedia::MediaPath("attach_front.mkv");
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

  // One untimed open first, so that both variants meet the file in the page cache.
  OpenedMedia warm(path, "matroska", {});
  if (warm.result() < 0) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::printf("%s: %lld bytes, %d repetitions\n", path.c_str(),
              static_cast<long long>(warm.source().size()), repetitions);

  Figures stock;
  Figures skipping;
  if (!Measure(path, {}, repetitions, stock) ||
      !Measure(path, {{"preview_skip_attachments", "1"}}, repetitions, skipping)) {
    std::fprintf(stderr, "an open failed\n");
    return 1;
  }
  Print("without the option", stock);
  Print("preview_skip_attachments=1", skipping);
  return 0;
}
