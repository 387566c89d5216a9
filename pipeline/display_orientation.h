// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace preview {

// How a stored picture is turned to be shown: a quarter-turn rotation and/or a
// mirror, as the 2x2 part of the stream's display matrix with entries -1, 0
// or 1. A shown point is (x', y') = (a x + c y, b x + d y), shifted so that
// both start at 0.
struct DisplayOrientation {
  int a = 1;
  int b = 0;
  int c = 0;
  int d = 1;

  bool IsIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
  // A quarter turn: the shown picture is as wide as the stored one is high.
  bool SwapsSides() const { return a == 0; }
};

// The orientation in the stream's display matrix (MP4 track matrix, Matroska
// projection roll), else in the frame's; identity when there is none or when
// it is not a multiple of a quarter turn.
DisplayOrientation OrientationOf(const AVStream* st, const AVFrame* frame);

// Writes the stored picture src turned into dst, which has the shown size
// (sides swapped for a quarter turn). Both are 8-bit planar YUV of the same
// format with even sides.
void TurnPicture(const AVFrame* src, AVFrame* dst, DisplayOrientation o);

}  // namespace preview
