// SPDX-License-Identifier: GPL-2.0-or-later
// Seeded seek stress: on each generated video the session engine can show,
// hundreds of starts at pseudo-random times (near the start, between key
// frames, exactly on key frames, in the last group of pictures, past the end),
// interleaved with prepare, lease, close and cancel. Every preview must be
// stamped at or before the requested time; a time inside the video must give
// the key frame at or before it (its stamp and its picture), never a failure.
//
// Environment: VELMORIN_STRESS_SEED (default: from the clock; printed),
// VELMORIN_STRESS_STARTS (starts per video, default 200).
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/media/media_catalog.h"
#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

using testmedia::MediaFile;

int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

uint64_t Seed() {
  static const uint64_t seed = [] {
    const uint64_t s = static_cast<uint64_t>(
        EnvNumber("VELMORIN_STRESS_SEED",
                  std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffffff));
    std::printf("seek stress: seed %llu (VELMORIN_STRESS_SEED to repeat)\n",
                static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

// The videos a session run can show: H.264 or HEVC within 4096 x 2160 pixels, with
// an index FFmpeg reads (the short Matroska files without one are read whole on
// their first run: no_index_matroska_test.cpp).
std::vector<std::string> ShowableFiles() {
  const std::set<std::string> no_index = {"h264_live.mkv", "attach_unknown.mkv"};
  std::vector<std::string> files;
  for (const MediaFile& f : testmedia::kMediaFiles) {
    const bool codec = std::string(f.codec) == "h264" || std::string(f.codec) == "hevc";
    if (codec && int64_t{f.width} * f.height <= 4096 * 2160 && !no_index.contains(f.name))
      files.push_back(f.name);
  }
  return files;
}

enum Where { kNearStart, kBetweenKeys, kOnKey, kLastGop, kPastEnd };
const char* const kWhereNames[] = {"near start", "between key frames", "on a key frame",
                                   "in the last GOP", "past the end"};

class SeekStress : public SessionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SeekStress, PreviewsNeverAfterTheRequestedTime) {
  const MediaFile& f = *testmedia::FindMediaFile(GetParam());
  const int starts = static_cast<int>(EnvNumber("VELMORIN_STRESS_STARTS", 200));
  std::mt19937_64 rng(Seed() ^ std::hash<std::string>()(f.name));
  auto pick = [&rng](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  const int64_t interval = f.keyframe_interval_ms;
  const int64_t keys = (f.duration_ms - 1) / interval + 1;
  const int64_t last_key = (keys - 1) * interval;
  ServeMedia(f.name);

  std::vector<std::string> faults;
  auto fault = [&](const std::string& text) {
    if (faults.size() < 10)
      faults.push_back(text);
    else
      faults.back() = "... and more";
  };
  int counts[5] = {};
  int token = 0;
  for (int i = 0; i < starts; ++i) {
    const Where where = static_cast<Where>(pick(5));
    int64_t t = 0;
    switch (where) {
      case kNearStart:
        t = pick(interval / 4);
        break;
      case kBetweenKeys:
        t = pick(keys) * interval + 1 + pick(interval - 1);
        break;
      case kOnKey:
        t = pick(keys) * interval;
        break;
      case kLastGop:
        t = last_key + pick(f.duration_ms - last_key);
        break;
      case kPastEnd:
        t = pick(4) == 0 ? 604800000 : f.duration_ms + pick(100000);
        break;
    }
    const bool inside = t < f.duration_ms;
    ++counts[where];
    const std::string at = std::string(kWhereNames[where]) + " t=" + std::to_string(t) + ": ";

    // Interleaved commands: a close (the next start is cold), a prepare, a cancel.
    const int64_t action = pick(20);
    if (action == 0) {
      const std::string reply = Session("close/" + ResourceId(f.name));
      if (reply != "closing\n" && reply != "missing\n") fault(at + "close answered " + reply);
    } else if (action == 1) {
      const std::string prep = Token(++token);
      const std::string accepted = Start(prep, f.name, 0, "", -1, "prepare");
      const std::string prepared = WaitResult(prep);
      if (accepted != "accepted\n" || prepared != "prepared\n") {
        fault(at + "prepare answered " + accepted + " then " + prepared);
      }
      Session("release/" + prep);
    }
    const std::string tok = Token(++token);
    const std::string accepted = Start(tok, f.name, t);
    if (accepted != "accepted\n") {
      fault(at + "start answered " + accepted);
      continue;
    }
    if (action == 2) {
      const std::string cancel = Session("cancel/" + tok);
      const std::string result = WaitResult(tok);
      if (cancel != "cancelled\n" || result != "cancelled\n") {
        fault(at + "cancel answered " + cancel + ", then result " + result.substr(0, 10));
      }
      Session("release/" + tok);
      continue;
    }
    const std::string reply = WaitResult(tok);
    const Preview p = ParsePreview(reply);
    if (!p.ok) {
      if (inside || reply != "failed\n") fault(at + "no preview: " + reply.substr(0, 12));
    } else if (p.ms > t) {
      fault(at + "preview stamped " + std::to_string(p.ms));
    } else if (inside) {
      const int64_t expected = testmedia::KeyFrameAtOrBefore(f, t);
      const int segment = testmedia::SegmentFromJpegLuma(p.mean_luma);
      if (p.ms != expected || segment != expected / testmedia::kSegmentMs) {
        fault(at + "expected the key frame at " + std::to_string(expected) + ", got stamp " +
              std::to_string(p.ms) + " showing segment " + std::to_string(segment));
      }
    }
    if (p.ok && action == 3) {
      const nlohmann::json s = Stats(tok);
      const std::string lease =
          Session("lease/" + ResourceId(f.name) + "/" + std::to_string(s.value("generation", 0)));
      if (lease != "retained\n") fault(at + "lease answered " + lease);
    }
    const std::string released = Session("release/" + tok);
    if (released != "released\n") fault(at + "release answered " + released);
  }
  std::printf(
      "seek stress %s: %d starts (near start %d, between %d, on key %d, last GOP %d, "
      "past end %d)\n",
      f.name, starts, counts[0], counts[1], counts[2], counts[3], counts[4]);
  for (const std::string& text : faults)
    ADD_FAILURE() << f.name << " seed " << Seed() << ": " << text;
}

INSTANTIATE_TEST_SUITE_P(Media, SeekStress, ::testing::ValuesIn(ShowableFiles()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace sessiontest
