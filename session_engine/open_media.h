// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "pipeline/frame_buffer_pool.h"
#include "pipeline/media_objects.h"
#include "pipeline/run_control.h"
#include "session_engine/preview_request.h"
#include "session_engine/ranged_reader.h"

namespace preview {

// The session worker's record of one opened video, kept between runs.
// Members are destroyed in reverse order: the media framework objects first
// (options, scaler, picture, frame, packet, encoder, decoder, format), then the
// picture buffers the decoders took, then the reader with its I/O context, then
// the request copy. Owned and used by the session worker thread alone.
struct OpenMedia {
  PreviewRequest request;
  RunControl control;
  RangedReader reader;
  // The decoders' picture buffers of a video whose decoder is freed after every
  // picture (above 1920x1080): the next run's decoder takes the same memory
  // again. Kept while the video stays open (the lease), freed with it; at most
  // kMaxKeptFrameBytes stay between runs (one 8-bit picture up to 4096x2160,
  // 12-13 MB). Declared before media: every decoder is gone first.
  FrameBufferPool frame_buffers;
  MediaObjects media;
  int stream_index = -1;
  // Stream time of 0 ms, fixed at open: FFmpeg sets the stream start time from
  // the first packet read when the header has none (fragmented MP4), so a later
  // run must not read it again.
  int64_t start_ts = 0;
  int64_t generation = 0;

  OpenMedia(const PreviewRequest& req, std::atomic<bool>& cancel_flag, int64_t gen);
  OpenMedia(const OpenMedia&) = delete;
  OpenMedia& operator=(const OpenMedia&) = delete;
};

// The next value of the process-wide generation counter (1 for the first media).
int64_t TakeNextGeneration();

// Builds a new record: reader over a 32768-byte I/O buffer, packet and frames
// allocated. Raises DecodeError when the I/O context cannot be made.
std::unique_ptr<OpenMedia> MakeOpenMedia(const PreviewRequest& request,
                                         std::atomic<bool>& cancel_flag, int64_t generation);

// Opens the container through the reader and chooses the video stream
// (phase "open", timed into open_us). Raises on failure.
void OpenInput(OpenMedia& media, RunStats& stats);
// The prepare path: one backward seek to the stream start and the index count
// (phase "index", timed into seek_us). Raises on failure.
void ReadIndex(OpenMedia& media, RunStats& stats);

}  // namespace preview
