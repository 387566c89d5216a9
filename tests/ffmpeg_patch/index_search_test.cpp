// SPDX-License-Identifier: GPL-2.0-or-later
// libavformat's index search over a long run of discarded entries, as an MP4
// edit list that keeps a little of a long track leaves them: our change passes
// the run once per search instead of once per step of its bisection, and must
// answer every search as before. The expected entries are what the search
// returned before the change, for these indexes, with each of the four kinds
// of search; before it, each of these searches took 1.6 s of CPU (200,000
// entries), after it they take microseconds (bench figures in the patch's
// message, not checked here).
#include <gtest/gtest.h>

#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace preview::test {
namespace {

constexpr int kEntries = 200000;

struct FormatFreer {
  void operator()(AVFormatContext* format) const { avformat_free_context(format); }
};

// Entry i at time 10 i: the first ten are kept key frames, every 250th is
// flagged a key frame, all others are discarded; with `kept`, entry 150,000
// is kept too.
std::unique_ptr<AVFormatContext, FormatFreer> IndexWithADiscardedRun(bool kept) {
  std::unique_ptr<AVFormatContext, FormatFreer> format(avformat_alloc_context());
  if (!format) return format;
  AVStream* st = avformat_new_stream(format.get(), nullptr);
  if (!st) return nullptr;
  for (int i = 0; i < kEntries; ++i) {
    const bool key = i < 10 || i % 250 == 0;
    const bool discarded = i >= 10 && !(kept && i == 150000);
    const int flags = (key ? AVINDEX_KEYFRAME : 0) | (discarded ? AVINDEX_DISCARD_FRAME : 0);
    if (av_add_index_entry(st, i, int64_t{10} * i, 1, 0, flags) < 0) return nullptr;
  }
  return format;
}

struct SearchCase {
  bool kept;
  int64_t time;
  // Backward, backward any, forward, forward any.
  int expected[4];
};

TEST(IndexSearch, ADiscardedRunGivesWhatTheSearchGaveBefore) {
  const SearchCase cases[] = {
      {false, -5, {-1, -1, 0, 0}},
      {false, 0, {0, 0, 0, 0}},
      {false, 95, {9, 9, 250, 10}},
      {false, 100, {9, 10, 250, 10}},
      {false, 2495, {9, 249, 250, 250}},
      {false, 1000000, {100000, 100000, 100000, 100000}},
      {false, 1499995, {149750, 149999, 150000, 150000}},
      {false, 1500005, {150000, 150000, 150250, 150001}},
      {false, 1999990, {199750, 199999, -1, 199999}},
      {false, 5000000, {199750, 199999, -1, -1}},
      {true, 1499995, {149750, 149999, 150000, 150000}},
      {true, 1500005, {150000, 150000, 150250, 150001}},
  };
  const int kinds[4] = {AVSEEK_FLAG_BACKWARD, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY, 0,
                        AVSEEK_FLAG_ANY};
  for (const bool kept : {false, true}) {
    const auto format = IndexWithADiscardedRun(kept);
    ASSERT_TRUE(format);
    AVStream* st = format->streams[0];
    ASSERT_EQ(avformat_index_get_entries_count(st), kEntries);
    for (const SearchCase& c : cases) {
      if (c.kept != kept) continue;
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(av_index_search_timestamp(st, c.time, kinds[k]), c.expected[k])
            << "time " << c.time << ", search " << k << (kept ? ", entry 150000 kept" : "");
      }
    }
  }
}

}  // namespace
}  // namespace preview::test
