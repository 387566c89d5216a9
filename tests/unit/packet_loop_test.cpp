// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "pipeline/packet_loop.h"
#include "tests/unit/local_media.h"
#include "tests/unit/run_failure.h"

namespace preview {
namespace {

using test::LocalMedia;

// Small media: 320x180 at 25 fps, a key frame every 2 s (50 packets a group).
constexpr const char* kPlain = "h264_small.mkv";
// The same picture with B-frames: the decoder holds a key frame back.
constexpr const char* kBFrames = "h264_bframes_front.mp4";
constexpr int kGroupPackets = 50;

class PacketLoopTest : public ::testing::Test {
 protected:
  bool Loop(LocalMedia& local, PacketBudget& budget, RunStats* stats = nullptr) {
    return RunPacketLoop(local.media, local.stream_index, control_, stats, budget);
  }
  std::string ErrorOfLoop(LocalMedia& local, PacketBudget& budget, RunStats* stats) {
    return test::RunFailure([&] { Loop(local, budget, stats); });
  }
  int64_t FrameMs(LocalMedia& local) {
    return av_rescale_q(local.media.frame->best_effort_timestamp, local.stream()->time_base,
                        AVRational{1, 1000});
  }

  std::atomic<bool> cancel_{false};
  RunControl control_{cancel_, kNeverNs};
};

TEST_F(PacketLoopTest, KeyPacketGivesItsFrameAtOnce) {
  LocalMedia local(kPlain);
  test::SeekBackward(local.media, local.stream_index, 4500);
  PacketBudget budget;
  RunStats stats;
  ASSERT_TRUE(Loop(local, budget, &stats));
  EXPECT_EQ(budget.packets, 1);
  EXPECT_GT(budget.bytes, 0);
  EXPECT_EQ(FrameMs(local), 4000);
  EXPECT_TRUE(local.media.frame->flags & AV_FRAME_FLAG_KEY);
  EXPECT_STREQ(stats.phase, phase::kDecode);
  EXPECT_EQ(local.media.packet->size, 0);  // unreferenced after sending
}

TEST_F(PacketLoopTest, HeldBackKeyFrameIsDrainedAtOnce) {
  LocalMedia local(kBFrames);
  // Precondition of the fixture: with B-frames the decoder keeps the key frame
  // back for reordering.
  test::SeekBackward(local.media, local.stream_index, 4000);
  ASSERT_GE(av_read_frame(local.media.format, local.media.packet), 0);
  ASSERT_TRUE(local.media.packet->flags & AV_PKT_FLAG_KEY);
  ASSERT_GE(avcodec_send_packet(local.media.decoder, local.media.packet), 0);
  av_packet_unref(local.media.packet);
  ASSERT_EQ(avcodec_receive_frame(local.media.decoder, local.media.frame), AVERROR(EAGAIN));

  test::SeekBackward(local.media, local.stream_index, 4000);
  PacketBudget budget;
  ASSERT_TRUE(Loop(local, budget));
  EXPECT_EQ(budget.packets, 1);
  EXPECT_EQ(FrameMs(local), 4000);
}

TEST_F(PacketLoopTest, KeyPacketMarkedDiscardGivesItsFrame) {
  // The MP4 demuxer marks the samples before an edit list's start "discard";
  // a cut without re-encoding starts its edit after a key frame. Here the key
  // entry at 4 s carries the mark.
  LocalMedia local("h264_small.mp4");
  AVStream* st = local.stream();
  const int at = av_index_search_timestamp(
      st, av_rescale_q(4000, AVRational{1, 1000}, st->time_base), AVSEEK_FLAG_BACKWARD);
  ASSERT_GE(at, 0);
  const AVIndexEntry* key = avformat_index_get_entry(st, at);
  ASSERT_EQ(av_add_index_entry(st, key->pos, key->timestamp, key->size, key->min_distance,
                               AVINDEX_KEYFRAME | AVINDEX_DISCARD_FRAME),
            at);

  test::SeekBackward(local.media, local.stream_index, 4500);
  PacketBudget budget;
  ASSERT_TRUE(Loop(local, budget));
  EXPECT_EQ(budget.packets, 1);
  EXPECT_EQ(FrameMs(local), 4000);
}

TEST_F(PacketLoopTest, StopsAtOneHundredSixtyPackets) {
  LocalMedia local(kPlain);
  test::SeekBackward(local.media, local.stream_index, 0);
  PacketBudget first;
  ASSERT_TRUE(Loop(local, first));  // key frame at 0; 49 non-key packets follow

  // The next key packet is the 160th: its frame still counts.
  PacketBudget budget{160 - kGroupPackets, 0};
  ASSERT_TRUE(Loop(local, budget));
  EXPECT_EQ(budget.packets, 160);
  EXPECT_EQ(FrameMs(local), 2000);

  // One packet less to spend: the 160th is a non-key packet and the loop gives up.
  test::SeekBackward(local.media, local.stream_index, 0);
  ASSERT_TRUE(Loop(local, first));
  budget = PacketBudget{160 - kGroupPackets + 1, 0};
  RunStats stats;
  EXPECT_FALSE(Loop(local, budget, &stats));
  EXPECT_EQ(budget.packets, 160);
  EXPECT_STREQ(stats.phase, phase::kDecode);
}

TEST_F(PacketLoopTest, PacketsOfOtherStreamsAreSkippedButCounted) {
  LocalMedia local(kPlain);  // has an audio track, discarded by the stream choice
  int audio = -1;
  for (unsigned i = 0; i < local.media.format->nb_streams; ++i) {
    if (local.media.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = i;
  }
  ASSERT_GE(audio, 0);
  ASSERT_EQ(local.media.format->streams[audio]->discard, AVDISCARD_ALL);
  local.media.format->streams[audio]->discard = AVDISCARD_DEFAULT;

  // From the key frame at 0 the next one lies 50 video packets on, with 2 s of
  // audio packets between them.
  test::SeekBackward(local.media, local.stream_index, 0);
  PacketBudget first;
  ASSERT_TRUE(Loop(local, first));
  PacketBudget budget;
  ASSERT_TRUE(Loop(local, budget));
  EXPECT_EQ(FrameMs(local), 2000);
  const int32_t with_audio = budget.packets;
  EXPECT_GT(with_audio, kGroupPackets + 80);

  // The audio packets use up the budget like any other.
  test::SeekBackward(local.media, local.stream_index, 0);
  ASSERT_TRUE(Loop(local, first));
  budget = PacketBudget{160 - with_audio + 1, 0};
  EXPECT_FALSE(Loop(local, budget));
  EXPECT_EQ(budget.packets, 160);
}

TEST_F(PacketLoopTest, FailsAsSoonAsPacketBytesExceedEightMebibytes) {
  LocalMedia local(kPlain);
  test::SeekBackward(local.media, local.stream_index, 0);
  PacketBudget probe;
  ASSERT_TRUE(Loop(local, probe));
  const int64_t key_bytes = probe.bytes;

  test::SeekBackward(local.media, local.stream_index, 0);
  PacketBudget exact{0, PacketBudget::kMaxBytes - key_bytes};
  ASSERT_TRUE(Loop(local, exact));
  EXPECT_EQ(exact.bytes, PacketBudget::kMaxBytes);

  test::SeekBackward(local.media, local.stream_index, 0);
  PacketBudget over{0, PacketBudget::kMaxBytes - key_bytes + 1};
  RunStats stats;
  EXPECT_EQ(ErrorOfLoop(local, over, &stats), "decode");
  EXPECT_STREQ(stats.phase, phase::kPacket);
}

TEST_F(PacketLoopTest, EndOfFileDrainsTheDecoderWithoutCountingAPacket) {
  LocalMedia local(kPlain);
  // The last group: its key frame, then 49 non-key packets and the end.
  test::SeekBackward(local.media, local.stream_index, 18000);
  PacketBudget first;
  ASSERT_TRUE(Loop(local, first));
  PacketBudget budget;
  RunStats stats;
  EXPECT_FALSE(Loop(local, budget, &stats));
  EXPECT_EQ(budget.packets, kGroupPackets - 1);
  EXPECT_STREQ(stats.phase, phase::kDecode);
}

TEST_F(PacketLoopTest, FrameThatComesOutAtEndOfFileIsUsed) {
  LocalMedia local(kBFrames);
  // A key frame the decoder still holds when the file ends.
  test::SeekBackward(local.media, local.stream_index, 18000);
  ASSERT_GE(av_read_frame(local.media.format, local.media.packet), 0);
  ASSERT_GE(avcodec_send_packet(local.media.decoder, local.media.packet), 0);
  av_packet_unref(local.media.packet);
  ASSERT_EQ(avcodec_receive_frame(local.media.decoder, local.media.frame), AVERROR(EAGAIN));
  while (av_read_frame(local.media.format, local.media.packet) >= 0) {
    av_packet_unref(local.media.packet);
  }

  PacketBudget budget;
  ASSERT_TRUE(Loop(local, budget));
  EXPECT_EQ(budget.packets, 0);
  EXPECT_EQ(FrameMs(local), 18000);
}

TEST_F(PacketLoopTest, StopConditionIsCheckedBeforeReading) {
  LocalMedia local(kPlain);
  test::SeekBackward(local.media, local.stream_index, 0);
  cancel_ = true;
  PacketBudget budget;
  EXPECT_EQ(ErrorOfLoop(local, budget, nullptr), "stopped");
  EXPECT_EQ(budget.packets, 0);
  EXPECT_EQ(budget.bytes, 0);
}

}  // namespace
}  // namespace preview
