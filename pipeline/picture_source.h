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
//  - the full-range ("J") pixel formats as the plain ones with full range;
//  - transfers with BT.709's curve named BT.709, and BT.601's 625-line
//    primaries too (their difference is within the JPEG's own error; the
//    measurement is in the .cpp);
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

// How the picture step turns a scaler source's colours into the picture's.
// Every path but the plain one shrinks the frame to the picture size in its own
// colours first, so that colour work is paid per picture pixel, not per source
// pixel, and no source-sized intermediate is made.
enum class ColourPath {
  kPlain,        // BT.709 primaries and transfer (or unstated): one scale, no conversion
  kLinearLight,  // other SDR colours: LinearLightConversion on the small picture
  kToneMap,      // PQ, HLG: the scaler's perceptual tone mapping on the small picture
  kScaler,       // anything else: the scaler's colour management on the small picture
};
ColourPath ColourPathOf(const AVFrame* view);

}  // namespace preview
