// SPDX-License-Identifier: GPL-2.0-or-later
// Prints what one ranged read costs on loopback and how fast a cancel ends a
// stalled request. Usage: reader_bench [reads] [cancels]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "session_engine/open_media.h"
#include "session_engine/ranged_reader.h"
#include "tests/support/media_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kResource = "/0123456789abcdef0123456789abcdef";
constexpr int64_t kSize = 8 << 20;
constexpr int kReadBytes = 32768;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void Print(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("%s: n=%zu median=%.1f us p90=%.1f us min=%.1f us max=%.1f us mean=%.1f us\n", what,
              us.size(), us[us.size() / 2], us[us.size() * 9 / 10], us.front(), us.back(),
              sum / static_cast<double>(us.size()));
}

std::unique_ptr<preview::OpenMedia> MakeMedia(const std::string& url, std::atomic<bool>& cancel,
                                              preview::RunStats& stats) {
  preview::PreviewRequest request;
  request.resource_id = kResource + 1;
  request.container = "matroska";
  request.url = url;
  request.size = kSize;
  auto media = std::make_unique<preview::OpenMedia>(request, cancel, 1);
  media->control.deadline = preview::kNeverNs;
  media->reader.stats = &stats;
  return media;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 200;
  const int cancels = argc > 2 ? std::atoi(argv[2]) : 10;
  testsupport::MediaServer server;
  server.ServeBytes(kResource, std::string(static_cast<size_t>(kSize), 'v'));
  std::atomic<bool> cancel{false};
  std::vector<uint8_t> buffer(kReadBytes);

  // One 32 KiB read: connect, GET with an exact range, receive, close.
  std::vector<double> read_us;
  int64_t io_us = 0;
  for (int i = 0; i < reads; ++i) {
    preview::RunStats stats;  // one run per read keeps the per-run limits out of the way
    auto media = MakeMedia(server.Url(kResource), cancel, stats);
    media->reader.position = (static_cast<int64_t>(i) * kReadBytes) % kSize;
    const auto start = Clock::now();
    const int got = preview::RangedReader::Read(&media->reader, buffer.data(), kReadBytes);
    read_us.push_back(Micros(Clock::now() - start));
    io_us += stats.io_us;
    if (got != kReadBytes) {
      std::fprintf(stderr, "read %d failed: %d\n", i, got);
      return 1;
    }
  }
  Print("32 KiB read on loopback", read_us);
  std::printf("  io_us per read (reader's own figure): %.1f us; server sent %lld bytes\n",
              static_cast<double>(io_us) / reads, static_cast<long long>(server.TotalBytesSent()));

  // Cancel latency: a request stalled before its headers, cancelled 200 to 299 ms
  // after the read began. FFmpeg polls the interrupt check every 100 ms while it
  // waits, so the delays are spread over that period rather than locked to it.
  server.SetFault(testsupport::Fault{testsupport::Fault::kStallBeforeHeaders, 20000, 0});
  std::vector<double> cancel_us;
  for (int i = 0; i < cancels; ++i) {
    cancel.store(false);
    preview::RunStats stats;
    auto media = MakeMedia(server.Url(kResource), cancel, stats);
    Clock::time_point cancelled_at;
    std::thread canceller([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + (i * 37) % 100));
      cancelled_at = Clock::now();
      cancel.store(true, std::memory_order_release);
    });
    const int got = preview::RangedReader::Read(&media->reader, buffer.data(), kReadBytes);
    const auto returned = Clock::now();
    canceller.join();
    if (got != AVERROR_EXIT) {
      std::fprintf(stderr, "cancelled read %d returned %d\n", i, got);
      return 1;
    }
    cancel_us.push_back(Micros(returned - cancelled_at));
  }
  Print("cancel latency during a stalled request", cancel_us);
  return 0;
}
