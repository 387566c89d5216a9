// SPDX-License-Identifier: GPL-2.0-or-later
// The picture buffers a large video's decoders take from the pool kept with
// the video: the next decoder reuses them, and they are all given back when
// the pool is freed, also those still held by a frame at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavutil/pixdesc.h>
}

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
  // The visible pixels of the frame's planes (8-bit formats), hashed.
  static uint64_t PictureDigest(const AVFrame* frame) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    uint64_t hash = 14695981039346656037ull;
    for (int plane = 0; plane < desc->nb_components; ++plane) {
      const int shift_x = plane == 0 ? 0 : desc->log2_chroma_w;
      const int shift_y = plane == 0 ? 0 : desc->log2_chroma_h;
      const int width = AV_CEIL_RSHIFT(frame->width, shift_x);
      const int height = AV_CEIL_RSHIFT(frame->height, shift_y);
      for (int y = 0; y < height; ++y) {
        const uint8_t* row =
            frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
        for (int x = 0; x < width; ++x) hash = (hash ^ row[x]) * 1099511628211ull;
      }
    }
    return hash;
  }
  // The picture at time_ms decoded with the decoder's own buffers.
  uint64_t OwnBuffersDigest(LocalMedia& local, int64_t time_ms) {
    OpenDecoder(local.media, local.stream_index, nullptr);
    test::SeekBackward(local.media, local.stream_index, time_ms);
    PacketBudget budget;
    EXPECT_TRUE(RunPacketLoop(local.media, local.stream_index, control_, nullptr, budget));
    const uint64_t digest = PictureDigest(local.media.frame);
    ReleaseDecoder(local.media);
    return digest;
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
  // The pictures as the decoder's own buffers give them (two different key
  // frames: a reused buffer that kept the first would show).
  const uint64_t own_at_3s = OwnBuffersDigest(local, 3000);
  const uint64_t own_at_1s = OwnBuffersDigest(local, 1000);
  ASSERT_NE(own_at_3s, own_at_1s);
  ASSERT_EQ(pool_.live_bytes(), 0);

  DecodeWithPool(local, 3000);
  const AVFrame* frame = local.media.frame;
  ASSERT_EQ(frame->width, 3840);
  EXPECT_EQ(PictureDigest(frame), own_at_3s);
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
  EXPECT_EQ(PictureDigest(local.media.frame), own_at_1s);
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
