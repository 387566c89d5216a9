// SPDX-License-Identifier: GPL-2.0-or-later
// The cap on single allocations of our FFmpeg: 64 MiB, so that the largest
// legitimate allocation (about 17 MiB) passes with room and a hostile file's
// request for hundreds of MiB fails. The value itself is pinned here; the
// add-on's use of it is checked end to end by the hostile media test.
#include "pipeline/allocation_cap.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

constexpr size_t k64MiB = size_t{64} << 20;

TEST(AllocationCap, IsSixtyFourMiBJustUnderPassesJustOverFails) {
  EXPECT_EQ(preview::kMaxFfmpegAllocation, k64MiB);
  preview::CapFfmpegAllocations();
  struct Case {
    size_t size;
    bool passes;
  };
  for (const Case c : {Case{k64MiB - 4096, true}, Case{k64MiB, true}, Case{k64MiB + 1, false},
                       Case{k64MiB + 4096, false}, Case{size_t{100} << 20, false}}) {
    void* block = av_malloc(c.size);
    EXPECT_EQ(block != nullptr, c.passes) << "av_malloc " << c.size;
    av_free(block);
    void* grown = av_realloc(nullptr, c.size);
    EXPECT_EQ(grown != nullptr, c.passes) << "av_realloc " << c.size;
    av_free(grown);
  }
  // A picture's worth, the largest legitimate kind: 4096 x 2160 x 2 bytes.
  void* plane = av_malloc(size_t{4096} * 2160 * 2 + 64);
  EXPECT_NE(plane, nullptr);
  av_free(plane);
}

}  // namespace
