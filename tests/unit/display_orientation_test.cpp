// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/display.h>
}

#include "pipeline/display_orientation.h"

namespace preview {
namespace {

// A stream whose codec parameters carry the given display matrix.
struct MatrixStream {
  // A null matrix leaves the stream without side data, the case in which only the frame can supply
  // a matrix.
  explicit MatrixStream(const int32_t* matrix) {
    format = avformat_alloc_context();
    st = avformat_new_stream(format, nullptr);
    frame = av_frame_alloc();
    if (matrix) {
      // The new entry belongs to the codec parameters, and the call also updates the entry count.
      // The matrix is copied into it, so the caller's array need not outlive the constructor.
      AVPacketSideData* sd =
          av_packet_side_data_new(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data,
                                  AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
      memcpy(sd->data, matrix, 9 * sizeof(int32_t));
    }
  }
  ~MatrixStream() {
    av_frame_free(&frame);
    // Frees the stream and its side data too, so st must not be released separately.
    avformat_free_context(format);
  }
  AVFormatContext* format = nullptr;
  AVStream* st = nullptr;
  AVFrame* frame = nullptr;
};

// A 4x2 picture (chroma 2x1) whose luma reads "abcd" over "efgh", turned as o,
// returned row by row with '/' between rows.
std::string TurnedLetters(DisplayOrientation o) {
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  src->format = dst->format = AV_PIX_FMT_YUV420P;
  src->width = 4;
  src->height = 2;
  // A quarter turn makes the 4x2 picture 2x4, and the target needs its final size before its
  // buffer is allocated.
  dst->width = o.SwapsSides() ? 2 : 4;
  dst->height = o.SwapsSides() ? 4 : 2;
  EXPECT_EQ(av_frame_get_buffer(src, 0), 0);
  EXPECT_EQ(av_frame_get_buffer(dst, 0), 0);
  for (int y = 0; y < 2; ++y) {
    // Rows are addressed through linesize because it may be larger than the width. The second row
    // starts at 'a' + 4 = 'e'.
    for (int x = 0; x < 4; ++x) src->data[0][y * src->linesize[0] + x] = 'a' + y * 4 + x;
  }
  // Fills both samples of each chroma plane so that the turn reads defined values; the returned
  // text covers luma only.
  for (int p = 1; p < 3; ++p) src->data[p][0] = src->data[p][1] = 'x';
  TurnPicture(src, dst, o);
  std::string text;
  for (int y = 0; y < dst->height; ++y) {
    if (y) text += '/';
    // Takes only the visible width, leaving out any padding at the end of the row.
    text.append(reinterpret_cast<char*>(dst->data[0] + y * dst->linesize[0]), dst->width);
  }
  av_frame_free(&src);
  av_frame_free(&dst);
  return text;
}

TEST(DisplayOrientation, QuarterTurnsAndMirrorsFromTheMatrix) {
  struct Case {
    double clockwise_degrees;
    bool mirror;  // then mirrored left to right
    const char* shown;
  };
  // Turned 90 degrees clockwise, the left column a over e becomes the top row read from the bottom
  // up, "ea". Mirroring that result gives "ae", so the last case also pins the order: turn first,
  // then mirror.
  for (const Case& c : {Case{0, false, "abcd/efgh"}, Case{90, false, "ea/fb/gc/hd"},
                        Case{180, false, "hgfe/dcba"}, Case{270, false, "dh/cg/bf/ae"},
                        Case{0, true, "dcba/hgfe"}, Case{90, true, "ae/bf/cg/dh"}}) {
    SCOPED_TRACE(std::to_string(c.clockwise_degrees) + (c.mirror ? " mirrored" : ""));
    int32_t matrix[9];
    av_display_rotation_set(matrix, c.clockwise_degrees);
    av_display_matrix_flip(matrix, c.mirror, 0);
    MatrixStream stream(matrix);
    const DisplayOrientation o = OrientationOf(stream.st, stream.frame);
    EXPECT_EQ(TurnedLetters(o), c.shown);
  }
}

TEST(DisplayOrientation, NoMatrixOrAnOddAngleLeavesThePictureAsStored) {
  MatrixStream none(nullptr);
  EXPECT_TRUE(OrientationOf(none.st, none.frame).IsIdentity());
  int32_t matrix[9];
  // 30 degrees is not a quarter turn, so the matrix is ignored rather than rounded to the nearest
  // one.
  av_display_rotation_set(matrix, 30);
  MatrixStream odd(matrix);
  EXPECT_TRUE(OrientationOf(odd.st, odd.frame).IsIdentity());
  // The frame's matrix counts when the stream has none.
  av_display_rotation_set(matrix, 90);
  // The stream of none still has no matrix, so a swap of sides can only come from this side data.
  AVFrameSideData* sd =
      av_frame_new_side_data(none.frame, AV_FRAME_DATA_DISPLAYMATRIX, sizeof(matrix));
  ASSERT_NE(sd, nullptr);
  memcpy(sd->data, matrix, sizeof(matrix));
  EXPECT_TRUE(OrientationOf(none.st, none.frame).SwapsSides());
}

}  // namespace
}  // namespace preview
