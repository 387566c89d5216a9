// SPDX-License-Identifier: GPL-2.0-or-later
// Soak: several host threads drive the built add-on at once through the host
// stand-in, with commands of both protocols on several resources, while the
// test server misbehaves at random (stalls, short bodies, error statuses,
// connections closed without an answer, redirects) and some commands name a
// port where nothing listens. Afterwards: every reply was a reply word, a
// capability document, a statistics line or a preview result whose JPEG
// decodes; the add-on is destroyed within one second; the resident set at the
// end is within 10 % of the level after warm-up (both after malloc_trim) (not under
// AddressSanitizer, whose quarantine holds freed memory; there LeakSanitizer checks at exit;
// nor under a user-mode emulator, whose own translation cache is most of the RSS).
//
// Environment: VELMORIN_SOAK_SECONDS (default 20), VELMORIN_SOAK_THREADS
// (default 4), VELMORIN_SOAK_SEED (default: from the clock; printed).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_standin/addon_host.h"
#include "pipeline/preview_result.h"
#include "protocol/replies.h"
#include "tests/media/media_catalog.h"
#include "tests/support/jpeg_check.h"
#include "tests/support/media_server.h"
#include "tests/support/refusing_port.h"
#include "tests/support/reply_kind.h"

namespace {

using testsupport::Fault;
using testsupport::ReplyKind;

const std::string kPrefix(preview::kSchemePrefix);
const char* const kFiles[] = {"h264_small.mkv", "h264_small.mp4",       "hevc_small.mkv",
                              "hevc_small.mp4", "h264_bframes_end.mp4", "cover_first.mkv"};

int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

// Resident set size and its peak, in KiB, from /proc/self/status.
// ResidentKib first hands the allocator's free pages back to the system, so the
// figure counts memory in use, not what malloc keeps cached per thread.
int64_t StatusKib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":"))
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

int64_t ResidentKib() {
  malloc_trim(0);
  return StatusKib("VmRSS");
}

// Bytes handed out by malloc and not yet freed, in KiB (printed beside the RSS
// to tell a leak from memory the allocator or cached thread stacks hold).
int64_t HeapInUseKib() {
  return static_cast<int64_t>(mallinfo2().uordblks / 1024);
}

std::string Hex32(uint64_t a, uint64_t b) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

// Tallies replies by kind (each reply word separately) across threads.
class Tally {
 public:
  void Add(const std::string& command, const std::optional<std::string>& reply) {
    std::string key;
    if (!reply) {
      key = "<open failed>";
    } else {
      switch (testsupport::ClassifyReply(*reply)) {
        case ReplyKind::kWord:
          key = reply->substr(0, reply->size() - 1);
          break;
        case ReplyKind::kCapabilities:
          key = "<capabilities>";
          break;
        case ReplyKind::kStats:
          key = "<stats>";
          break;
        case ReplyKind::kPreview:
          key = JpegDecodes(*reply) ? "<preview>" : "<preview with a bad JPEG>";
          break;
        case ReplyKind::kUnknown:
          key = "<unknown>";
          break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[key];
    ++total_;
    if (key.starts_with("<unknown") || key.starts_with("<open") || key.starts_with("<preview ")) {
      if (bad_.size() < 5) bad_.push_back(command + " -> " + reply.value_or("").substr(0, 60));
    }
  }
  int64_t total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }
  std::map<std::string, int64_t> counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  std::vector<std::string> bad() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_;
  }

 private:
  static bool JpegDecodes(const std::string& reply) {
    const auto parsed = preview::ParsePreviewResult(reply);
    return parsed && testsupport::DecodeJpeg(parsed->jpeg).ok;
  }
  std::mutex mutex_;
  std::map<std::string, int64_t> counts_;
  std::vector<std::string> bad_;
  int64_t total_ = 0;
};

struct Resource {
  std::string id;
  std::string container;
  int64_t size;
  int duration_ms;
};

// One host thread: client-like episodes (a start or prepare of either protocol,
// polling its result, sometimes a cancel, close, stats, lease or release on the
// way), with stray commands (unknown tokens, malformed text) in between.
void Drive(hoststandin::VfsInstance& vfs, const std::vector<Resource>& resources, int port,
           int refused_port, uint32_t seed, int thread_index, std::atomic<bool>& stop,
           Tally& tally) {
  std::mt19937_64 rng(seed);
  auto pick = [&rng](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  auto send = [&](const std::string& command) {
    const std::optional<std::string> reply = vfs.Command(kPrefix + command);
    tally.Add(command, reply);
    return reply.value_or("");
  };
  auto stray = [&]() {
    const std::string other = Hex32(0x5555, pick(1000));
    switch (pick(6)) {
      case 0:
        send(pick(2) ? "session/capabilities/" : "capabilities/");
        break;
      case 1:
        send("session/result/" + other);
        break;
      case 2:
        send("result/" + other);
        break;
      case 3:
        send("session/start/" + other + "/1/" + other + "/avi/1/1");
        break;
      case 4:
        send("session/lease/" + other + "/0");
        break;
      default:
        send("session/stats/" + other);
        break;
    }
  };
  uint64_t episode = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const Resource& r = resources[pick(resources.size())];
    const std::string token = Hex32(thread_index + 1, ++episode);
    const std::string use_port = std::to_string(pick(12) == 0 ? refused_port : port);
    const int64_t time_ms = pick(8) == 0 ? pick(604800001) : pick(r.duration_ms + 2000);
    const bool legacy = pick(5) == 0;
    const std::string p = legacy ? "" : "session/";
    if (legacy) {
      send("start/" + token + "/" + use_port + "/" + r.id + "/" + r.container + "/" +
           std::to_string(time_ms));
    } else if (pick(6) == 0) {
      send("session/prepare/" + token + "/" + use_port + "/" + r.id + "/" + r.container + "/0/" +
           std::to_string(r.size));
    } else {
      send("session/start/" + token + "/" + use_port + "/" + r.id + "/" + r.container + "/" +
           std::to_string(time_ms) + "/" + std::to_string(pick(20) == 0 ? r.size / 2 : r.size));
    }
    const int64_t cancel_at = pick(10) == 0 ? pick(20) : -1;
    const int64_t close_at = !legacy && pick(20) == 0 ? pick(20) : -1;
    for (int64_t poll = 0; poll < 3000 && !stop.load(std::memory_order_relaxed); ++poll) {
      if (poll == cancel_at) send(p + "cancel/" + token);
      if (poll == close_at) send("session/close/" + r.id);
      if (pick(10) == 0) stray();
      if (send(p + "result/" + token) != "pending\n") break;
      std::this_thread::sleep_for(std::chrono::microseconds(500 + pick(1500)));
    }
    if (!legacy && pick(2) == 0) {
      const std::string stats = send("session/stats/" + token);
      const size_t at = stats.find("\"generation\":");
      if (at != std::string::npos && pick(2) == 0) {
        send("session/lease/" + r.id + "/" + stats.substr(at + 13, stats.find(',', at) - at - 13));
      }
    }
    if (pick(10) != 0) send(p + "release/" + token);
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(30)));
  }
}

TEST(Soak, ConcurrentCommandsAgainstAMisbehavingServer) {
  const int64_t seconds = EnvNumber("VELMORIN_SOAK_SECONDS", 20);
  const int threads = static_cast<int>(EnvNumber("VELMORIN_SOAK_THREADS", 4));
  const uint32_t seed = static_cast<uint32_t>(
      EnvNumber("VELMORIN_SOAK_SEED",
                std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffff));
  std::printf("soak: %lld s, %d threads, seed %u (VELMORIN_SOAK_SEED to repeat)\n",
              static_cast<long long>(seconds), threads, seed);

  testsupport::MediaServer server;
  std::vector<Resource> resources;
  for (const char* name : kFiles) {
    const testmedia::MediaFile* file = testmedia::FindMediaFile(name);
    ASSERT_NE(file, nullptr) << name;
    const std::string path = testmedia::MediaPath(name);
    Resource r{Hex32(0xabcdef, std::hash<std::string>()(name)), file->container,
               static_cast<int64_t>(std::filesystem::file_size(path)), file->duration_ms};
    server.Serve("/" + r.id, path);
    resources.push_back(r);
  }
  server.SetRandomFaults(
      {Fault{Fault::kStallBeforeHeaders, 300, 0}, Fault{Fault::kStallBeforeHeaders, 1500, 0},
       Fault{Fault::kStallMidBody, 400, 0}, Fault{Fault::kShortBody, 100, 0},
       Fault{Fault::kErrorStatus, 503, 0}, Fault{Fault::kErrorStatus, 404, 0},
       Fault{Fault::kCloseEarly, 0, 0}, Fault{Fault::kRedirect, 302, 0}},
      0.08, seed);
  const testsupport::RefusingPort refusing;
  const int refused_port = refusing.port();

  auto host = std::make_unique<hoststandin::AddonHost>(VELMORIN_ADDON_PATH);
  std::vector<std::unique_ptr<hoststandin::VfsInstance>> instances;
  for (int i = 0; i < threads; ++i) instances.push_back(host->CreateVfs());

  Tally tally;
  std::atomic<bool> stop{false};
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> drivers;
  for (int i = 0; i < threads; ++i) {
    drivers.emplace_back(Drive, std::ref(*instances[i]), std::cref(resources), server.port(),
                         refused_port, seed * 7919u + static_cast<uint32_t>(i), i, std::ref(stop),
                         std::ref(tally));
  }
  // Warm-up: a quarter of the time, at least 3 s.
  const auto warm_up = std::chrono::milliseconds(std::max<int64_t>(3000, seconds * 250));
  ASSERT_GE(seconds, 8) << "the warm-up needs 5 s";
  // The server logs every request; its log is emptied as we go so that only
  // the add-on's memory can grow.
  auto wait_until = [&server](std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
      server.ClearLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  };
  wait_until(begin + warm_up);
  // The level after warm-up: the highest the process reached up to the middle of
  // the rest of the run (its high-water mark then), as the working set moves with
  // the video that is open and decoding at the moment; samples alone once saw
  // none open (heap 443 KiB against 2,259 KiB with one open at the end). Memory
  // that grows with the commands still shows as the end above that level.
  int64_t rss_warm = 0;
  int64_t heap_warm = 0;
  const auto middle = begin + warm_up + (std::chrono::seconds(seconds) - warm_up) / 2;
  do {
    server.ClearLog();
    rss_warm = std::max(rss_warm, ResidentKib());
    heap_warm = std::max(heap_warm, HeapInUseKib());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < middle);
  rss_warm = std::max(rss_warm, StatusKib("VmHWM"));
  wait_until(begin + std::chrono::seconds(seconds));
  server.ClearLog();
  stop.store(true);
  for (std::thread& t : drivers) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const int64_t rss_end = ResidentKib();
  const int64_t rss_peak = StatusKib("VmHWM");
  const int64_t heap_end = HeapInUseKib();

  const auto destroy_begin = std::chrono::steady_clock::now();
  instances.clear();
  host.reset();
  const double destroy_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - destroy_begin).count();

  const auto counts = tally.counts();
  std::printf("soak: %lld commands in %.1f s: %.0f commands/s\n",
              static_cast<long long>(tally.total()), elapsed, tally.total() / elapsed);
  for (const auto& [kind, count] : counts) {
    std::printf("soak:   %-28s %lld\n", kind.c_str(), static_cast<long long>(count));
  }
  std::printf("soak: RSS highest by mid-run %lld KiB, at the end %lld KiB, peak %lld KiB\n",
              static_cast<long long>(rss_warm), static_cast<long long>(rss_end),
              static_cast<long long>(rss_peak));
  std::printf("soak: heap in use, highest sample by mid-run %lld KiB, at the end %lld KiB\n",
              static_cast<long long>(heap_warm), static_cast<long long>(heap_end));
  std::printf("soak: add-on destroyed in %.3f s\n", destroy_s);

  for (const std::string& line : tally.bad()) ADD_FAILURE() << "bad reply: " << line;
  EXPECT_GE(tally.total(), 1000);
  EXPECT_GT(counts.count("<preview>") ? counts.at("<preview>") : 0, 0) << "no run succeeded";
  EXPECT_LT(destroy_s, 1.0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(VELMORIN_EMULATED)
  EXPECT_LE(rss_end, rss_warm + rss_warm / 10);
#endif
}

}  // namespace
