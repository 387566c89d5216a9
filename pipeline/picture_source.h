// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

namespace preview {

// The frame the scaler reads: a new reference to decoded's buffers and side
// data (mastering display and light level metadata included), with
//  - the colour properties players assume where the stream states none: the
//    BT.709 matrix for pictures wider than 1024 or at least 600 lines high,
//    BT.601 otherwise, and limited range (primaries and transfer are left
//    unstated, so the scaler takes the picture's own and converts nothing;
//    Kodi also takes a small untagged picture's primaries as BT.470 B/G and
//    converts them, a green shift too small to be worth the picture's bytes
//    no longer matching a plain scale);
//  - for an interlaced frame, its first field as a progressive frame (every
//    other line, half the height), so the two fields of a moving picture are
//    never mixed into one line;
//  - for PQ and HLG, the peak luminance as scene metadata (see the .cpp).
// view is unreferenced first. Returns false when the reference fails.
bool MakeScalerSource(AVFrame* view, const AVFrame* decoded);

// The colour tags of a JPEG picture as readers take it: BT.601 matrix (JFIF),
// full range, BT.709 primaries and transfer, chroma sited at the centre.
void TagJpegColours(AVFrame* picture);

// True for the PQ and HLG transfers, which the scaler tone-maps to SDR.
bool IsHighDynamicRange(const AVFrame* frame);

}  // namespace preview
