// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/preview_image.h"

#include "pipeline/media_time.h"
#include "pipeline/preview_result.h"
#include "pipeline/run_error.h"

namespace preview {
namespace {

// The legacy stamp: the frame's time from the stream start, never negative.
int64_t FrameTimeMs(const AVFrame* frame, const AVStream* st, int64_t start_ts) {
  if (frame->best_effort_timestamp == AV_NOPTS_VALUE) RaiseDecode();
  const int64_t ms = StreamTimeMs(frame->best_effort_timestamp, start_ts, st->time_base);
  // A frame before start_ts fails the run instead of being clamped to 0, since the result's header
  // has no room for a sign.
  if (ms < 0) RaiseDecode();
  return ms;
}

}  // namespace

std::string MakePreviewResult(MediaObjects& media, int stream_index, const RunControl& control,
                              PictureTime time, EncoderOpening opening) {
  CheckStop(control);
  // An unturned 800 x 400 frame with square pixels has aspect 2, so it becomes 384 x 192.
  const PreviewGeometry geometry = FitFrameToPreview(media, stream_index);
  OpenPreviewEncoder(media, geometry.width, geometry.height, opening);
  ScaleToPreview(media, geometry, *media.encoder);
  CheckStop(control);
  const std::string_view jpeg = EncodePreview(media);
  // Only the from_frame case needs a timestamp on the frame; otherwise actual_ms is stamped
  // unchecked.
  const int64_t shown_ms =
      time.from_frame ? FrameTimeMs(media.frame, media.format->streams[stream_index], time.start_ts)
                      : time.actual_ms;
  CheckStop(control);
  // The stamp copies the JPEG, so the string outlives the packet that jpeg views.
  return StampPreviewResult(shown_ms, jpeg);
}

}  // namespace preview
