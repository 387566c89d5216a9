// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "pipeline/picture_scalers.h"

namespace preview {

// The media framework objects of one opened video, shared in shape by the
// session engine's kept record and the legacy run's one-run record. Owned;
// Release() frees them in a fixed order, each step accepting a missing object.
struct MediaObjects {
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVCodecContext* encoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* picture = nullptr;
  // The decoded frame as the scaler reads it (colour tags filled in, one field
  // of an interlaced frame: a reference, dropped after each picture); for a
  // source not in BT.709 SDR colours, that frame shrunk to the picture size
  // before its colours are converted; for a turned video, the scaled picture
  // before it is turned upright. The last two are picture-sized: nothing the
  // size of the source stays with the video. Made by the picture step when
  // first needed.
  AVFrame* source = nullptr;
  AVFrame* shrunk = nullptr;
  AVFrame* scaled = nullptr;
  PictureScalers scalers;
  AVDictionary* open_options = nullptr;

  MediaObjects() = default;
  ~MediaObjects() { Release(); }
  MediaObjects(const MediaObjects&) = delete;
  MediaObjects& operator=(const MediaObjects&) = delete;

  // options, scalers, scaled, shrunk, source, picture, frame, packet, encoder,
  // decoder, format.
  void Release();
};

// Drops the per-picture state: packet and frames unreferenced, encoder freed.
// Leaves format, decoder, the stream choice and the scalers alone: the scaler
// keeps its tables while the next pictures have the same size and colours
// (building the tone-mapping tables of an HDR picture costs about a second of
// CPU; they take about 8 MB).
void ResetPictureState(MediaObjects& media);
// ResetPictureState, then frees the decoder.
void ReleaseDecoder(MediaObjects& media);

}  // namespace preview
