// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

#include "pipeline/packet_loop.h"
#include "pipeline/preview_image.h"
#include "pipeline/preview_result.h"
#include "tests/media/media_catalog.h"
#include "tests/support/jpeg_check.h"
#include "tests/unit/local_media.h"
#include "tests/unit/run_failure.h"

namespace preview {
namespace {

using preview::ParsePreviewResult;
using test::LocalMedia;
using testsupport::DecodeJpeg;

// Decodes the first key frame at or after a backward seek to time_ms, as the
// legacy run does, leaving it in media.frame.
void DecodeKeyFrame(LocalMedia& local, int64_t time_ms) {
  test::SeekBackward(local.media, local.stream_index, time_ms);
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  PacketBudget budget;
  ASSERT_TRUE(RunPacketLoop(local.media, local.stream_index, control, nullptr, budget));
}

// Runs MakePreviewResult and returns how it failed, or "".
std::string ErrorOf(LocalMedia& local, const RunControl& control, PictureTime time) {
  return test::RunFailure(
      [&] { MakePreviewResult(local.media, local.stream_index, control, time); });
}

struct PictureCase {
  const char* file;
  int width;
  int height;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
  *os << c.file;
}

class PreviewPictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PreviewPictureTest, EncodesAJpegThatFitsTheBox) {
  const PictureCase& c = GetParam();
  LocalMedia local(c.file);
  DecodeKeyFrame(local, 0);
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};

  const std::string result =
      MakePreviewResult(local.media, local.stream_index, control, PictureTime{true, 0});

  const auto parsed = ParsePreviewResult(result);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->shown_ms, 0);
  ASSERT_GE(parsed->jpeg.size(), 100u);
  ASSERT_LE(parsed->jpeg.size(), 524288u);
  EXPECT_EQ(static_cast<unsigned char>(parsed->jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(parsed->jpeg[1]), 0xD8);
  EXPECT_EQ(static_cast<unsigned char>(parsed->jpeg[parsed->jpeg.size() - 2]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(parsed->jpeg.back()), 0xD9);
  const auto jpeg = DecodeJpeg(parsed->jpeg);
  ASSERT_TRUE(jpeg.ok);
  EXPECT_EQ(jpeg.width, c.width);
  EXPECT_EQ(jpeg.height, c.height);
  EXPECT_EQ(testmedia::SegmentFromJpegLuma(jpeg.mean_luma), 0) << jpeg.mean_luma;

  // The picture state stays in the record until the next seek attempt.
  ASSERT_NE(local.media.encoder, nullptr);
  EXPECT_NE(local.media.scalers.scaler, nullptr);
  EXPECT_EQ(local.media.picture->width, c.width);
  EXPECT_EQ(local.media.picture->height, c.height);
  EXPECT_EQ(local.media.packet->size, static_cast<int>(parsed->jpeg.size()));
  EXPECT_EQ(local.media.encoder->pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(local.media.encoder->color_range, AVCOL_RANGE_JPEG);
  EXPECT_EQ(local.media.encoder->global_quality, 590);
  EXPECT_EQ(local.media.encoder->thread_count, 1);
  EXPECT_TRUE(local.media.encoder->flags & AV_CODEC_FLAG_QSCALE);
}

INSTANTIATE_TEST_SUITE_P(GeneratedMedia, PreviewPictureTest,
                         ::testing::Values(PictureCase{"h264_small.mkv", 320, 180},
                                           PictureCase{"h264_small.mp4", 320, 180},
                                           PictureCase{"hevc_small.mkv", 320, 180},
                                           PictureCase{"hevc10_small.mkv", 320, 180},
                                           PictureCase{"h264_bframes_front.mp4", 320, 180},
                                           PictureCase{"h264_1080p.mkv", 384, 216},
                                           PictureCase{"h264_2160p.mkv", 384, 216},
                                           PictureCase{"h264_4096x2160.mkv", 382, 202},
                                           PictureCase{"anamorphic_720x576.mkv", 382, 214}));

TEST(PreviewPicture, LegacyStampIsTheFrameTimeWhateverWasRequested) {
  LocalMedia local("h264_small.mkv");
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  // Key frames every 2 s: a backward seek to 4.5 s decodes the one at 4 s.
  DecodeKeyFrame(local, 4500);
  const std::string result = MakePreviewResult(local.media, local.stream_index, control,
                                               PictureTime{true, 0}, EncoderOpening::kNamed);
  const auto parsed = ParsePreviewResult(result);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->shown_ms, 4000);
  EXPECT_EQ(testmedia::SegmentFromJpegLuma(DecodeJpeg(parsed->jpeg).mean_luma), 2);
}

TEST(PreviewPicture, SessionStampIsTheGivenTime) {
  LocalMedia local("h264_small.mkv");
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  DecodeKeyFrame(local, 4500);
  const std::string stamped =
      MakePreviewResult(local.media, local.stream_index, control, PictureTime{false, 1234});
  auto parsed = ParsePreviewResult(stamped);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->shown_ms, 1234);

  // A second picture of the same frame in the same record: the encoder is made
  // anew, the scaler reused.
  const std::string zero =
      MakePreviewResult(local.media, local.stream_index, control, PictureTime{false, 0});
  EXPECT_EQ(zero.compare(0, 7, "VLP1\n0\n"), 0);
  parsed = ParsePreviewResult(zero);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(DecodeJpeg(parsed->jpeg).ok);

  // The legacy run names the codec when it opens the encoder: the same bytes.
  EXPECT_EQ(MakePreviewResult(local.media, local.stream_index, control, PictureTime{false, 0},
                              EncoderOpening::kNamed),
            zero);
}

TEST(PreviewPicture, LegacyStampNeedsATimestampNotBeforeTheStreamStart) {
  LocalMedia local("h264_small.mkv");
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  DecodeKeyFrame(local, 4500);
  const int64_t ts = local.media.frame->best_effort_timestamp;

  // One tick before the stream start (as the run read it at open): a negative time.
  EXPECT_EQ(ErrorOf(local, control, PictureTime{true, 0, ts + 1}), "decode");
  EXPECT_EQ(ErrorOf(local, control, PictureTime{true, 0, ts}), "");
  // The stream's own start time, which FFmpeg may set later, is not used.
  local.stream()->start_time = ts + 1;
  EXPECT_EQ(ErrorOf(local, control, PictureTime{true, 0, ts}), "");

  // A time from the start that does not fit a signed 64-bit value.
  local.media.frame->best_effort_timestamp = std::numeric_limits<int64_t>::min() + 5;
  EXPECT_EQ(ErrorOf(local, control, PictureTime{true, 0, 10}), "decode");
  local.media.frame->best_effort_timestamp = AV_NOPTS_VALUE;
  EXPECT_EQ(ErrorOf(local, control, PictureTime{true, 0, 10}), "decode");
  // The session run was given its time and does not look at the frame's.
  EXPECT_EQ(ErrorOf(local, control, PictureTime{false, 4000}), "");
}

TEST(PreviewPicture, StopConditionRaisesStopped) {
  LocalMedia local("h264_small.mkv");
  DecodeKeyFrame(local, 0);

  std::atomic<bool> cancel{true};
  const RunControl cancelled{cancel, kNeverNs};
  EXPECT_EQ(ErrorOf(local, cancelled, PictureTime{false, 0}), "stopped");
  EXPECT_EQ(ErrorOf(local, cancelled, PictureTime{true, 0}), "stopped");

  std::atomic<bool> clear{false};
  const RunControl expired{clear, SteadyNowNs()};
  EXPECT_EQ(ErrorOf(local, expired, PictureTime{false, 0}), "stopped");
}

TEST(PreviewPicture, StreamAspectRatioWinsOverTheFramesWhenValid) {
  LocalMedia local("anamorphic_720x576.mkv");
  DecodeKeyFrame(local, 0);
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  auto picture_size = [&] {
    const std::string result =
        MakePreviewResult(local.media, local.stream_index, control, PictureTime{false, 0});
    const auto parsed = ParsePreviewResult(result);
    const auto jpeg = DecodeJpeg(parsed ? parsed->jpeg : std::string_view());
    return std::make_pair(jpeg.width, jpeg.height);
  };
  ASSERT_EQ(local.media.frame->sample_aspect_ratio.num * 45,
            local.media.frame->sample_aspect_ratio.den * 64);

  // Stream ratio invalid: the frame's 64:45 is used.
  local.stream()->sample_aspect_ratio = AVRational{0, 1};
  EXPECT_EQ(picture_size(), std::make_pair(382, 214));
  local.stream()->sample_aspect_ratio = AVRational{-1, 1};
  EXPECT_EQ(picture_size(), std::make_pair(382, 214));
  // A valid stream ratio is used whatever the frame says.
  local.stream()->sample_aspect_ratio = AVRational{1, 1};
  EXPECT_EQ(picture_size(), std::make_pair(270, 216));
  // Neither valid: square pixels.
  local.stream()->sample_aspect_ratio = AVRational{0, 1};
  local.media.frame->sample_aspect_ratio = AVRational{0, 1};
  EXPECT_EQ(picture_size(), std::make_pair(270, 216));
}

TEST(PreviewPicture, FrameTooSmallForThePictureFails) {
  LocalMedia local("h264_small.mkv");
  DecodeKeyFrame(local, 0);
  std::atomic<bool> cancel{false};
  const RunControl control{cancel, kNeverNs};
  // 320x180 shown at a 1000:1 pixel ratio: the height would be below 2.
  local.stream()->sample_aspect_ratio = AVRational{1000, 1};
  EXPECT_EQ(ErrorOf(local, control, PictureTime{false, 0}), "decode");
  EXPECT_EQ(local.media.encoder, nullptr);
}

}  // namespace
}  // namespace preview
