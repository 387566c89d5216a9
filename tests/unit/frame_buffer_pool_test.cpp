// SPDX-License-Identifier: GPL-2.0-or-later
// The picture buffers a large video's decoders take from the pool kept with
// the video: the next decoder reuses them, and they are all given back when
// the pool is freed, also those still held by a frame at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "pipeline/frame_buffer_pool.h"
#include "pipeline/packet_loop.h"
#include "pipeline/video_decoder.h"
#include "tests/unit/local_media.h"

namespace preview {
namespace {

using test::LocalMedia;

// 3840x2160 H.264, key frames at 0 and 2 s.
constexpr const char* kLarge = "h264_2160p.mkv";
constexpr const char* kSmall = "h264_1080p.mkv";

class FrameBufferPoolTest : public ::testing::Test {
 protected:
  // Opens a decoder on the pool (replacing the one there), decodes the key
  // frame at or before time_ms into media.frame.
  void DecodeWithPool(LocalMedia& local, int64_t time_ms, FrameBufferPool* pool = nullptr) {
    OpenDecoder(local.media, local.stream_index, nullptr, pool ? pool : &pool_);
    test::SeekBackward(local.media, local.stream_index, time_ms);
    PacketBudget budget;
    ASSERT_TRUE(RunPacketLoop(local.media, local.stream_index, control_, nullptr, budget));
  }
  static int64_t FrameBytes(const AVFrame* frame) {
    int64_t bytes = 0;
    for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i]; ++i) bytes += frame->buf[i]->size;
    return bytes;
  }

  std::atomic<bool> cancel_{false};
  RunControl control_{cancel_, kNeverNs};
  FrameBufferPool pool_;
};

TEST_F(FrameBufferPoolTest, NextDecoderReusesTheBuffersAndFreeGivesThemBack) {
  LocalMedia local(kLarge);
  // The decoder's own buffers, for the picture to compare with.
  test::SeekBackward(local.media, local.stream_index, 3000);
  PacketBudget own_budget;
  ASSERT_TRUE(RunPacketLoop(local.media, local.stream_index, control_, nullptr, own_budget));
  const double own_luma = test::MeanLuma8(local.media.frame);
  ASSERT_EQ(pool_.live_bytes(), 0);

  DecodeWithPool(local, 3000);
  const AVFrame* frame = local.media.frame;
  ASSERT_EQ(frame->width, 3840);
  EXPECT_DOUBLE_EQ(test::MeanLuma8(frame), own_luma);
  const uint8_t* first_luma_plane = frame->data[0];
  const int64_t after_first = pool_.live_bytes();
  // At least the frame's own planes, all from the pool.
  EXPECT_GE(after_first, FrameBytes(frame));
  EXPECT_GE(after_first, int64_t{3840} * 2160 * 3 / 2);

  // The decoder is freed as after every large picture; its buffers stay.
  ReleaseDecoder(local.media);
  EXPECT_EQ(pool_.live_bytes(), after_first);

  // The next decoder decodes into the same memory and takes no more.
  DecodeWithPool(local, 1000);
  EXPECT_EQ(local.media.frame->data[0], first_luma_plane);
  EXPECT_EQ(pool_.live_bytes(), after_first);

  ReleaseDecoder(local.media);
  pool_.Free();
  EXPECT_EQ(pool_.live_bytes(), 0);
}

TEST_F(FrameBufferPoolTest, FrameHeldAcrossFreeKeepsItsPictureUntilLetGo) {
  LocalMedia local(kLarge);
  DecodeWithPool(local, 3000);
  AVFrame* held = av_frame_clone(local.media.frame);
  ASSERT_NE(held, nullptr);
  const double luma = test::MeanLuma8(held);
  ReleaseDecoder(local.media);
  pool_.Free();

  // The held frame's buffers are alive and untouched (ASan would see a read
  // of freed memory); they are freed when it lets them go.
  EXPECT_GE(pool_.live_bytes(), FrameBytes(held));
  EXPECT_DOUBLE_EQ(test::MeanLuma8(held), luma);
  av_frame_free(&held);
  EXPECT_EQ(pool_.live_bytes(), 0);
}

TEST_F(FrameBufferPoolTest, PictureOfAnotherSizeReplacesTheBuffers) {
  // What the large picture alone takes from a pool.
  int64_t large_alone = 0;
  {
    FrameBufferPool fresh;
    LocalMedia large(kLarge);
    DecodeWithPool(large, 3000, &fresh);
    ReleaseDecoder(large.media);
    large_alone = fresh.live_bytes();
  }
  {
    LocalMedia small(kSmall);
    DecodeWithPool(small, 3000);
    EXPECT_EQ(small.media.frame->width, 1920);
    ReleaseDecoder(small.media);
  }
  const int64_t small_bytes = pool_.live_bytes();
  ASSERT_GT(small_bytes, 0);

  LocalMedia large(kLarge);
  DecodeWithPool(large, 3000);
  EXPECT_EQ(large.media.frame->width, 3840);
  ReleaseDecoder(large.media);
  // The 1080p buffers were freed when the 2160p picture came.
  EXPECT_EQ(pool_.live_bytes(), large_alone);
  pool_.Free();
  EXPECT_EQ(pool_.live_bytes(), 0);
}

}  // namespace
}  // namespace preview
