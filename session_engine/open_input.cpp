// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a session run's input through the ranged reader, and the prepare
// path that reads the index.
#include "pipeline/input_format.h"
#include "pipeline/run_error.h"
#include "pipeline/video_stream.h"
#include "session_engine/open_media.h"
#include "session_engine/ranged_reader.h"
#include "session_engine/seek_index.h"

namespace preview {

void OpenInput(OpenMedia& media, RunStats& stats) {
  PhaseTimer timer(&stats.open_us);
  stats.phase = phase::kOpen;
  MediaObjects& m = media.media;
  if (m.packet == nullptr || m.frame == nullptr || m.picture == nullptr) RaiseDecode();
  PrepareInputFormat(m, &media.control, media.request.container, media.reader.io);
  if (media.request.container == "mov") {
    // Our MP4 demuxer passes over the sample tables of audio and other tracks
    // that are not video: a run never reads their samples, and a long film's
    // audio tables alone can exceed the run's byte limit.
    av_dict_set(&m.open_options, "preview_skip_other_tables", "1", 0);
    // And it leaves the video track's chunk offsets and sample sizes in the
    // file until a packet read needs them: a run reads the windows of those
    // tables around its key frame, and the open video keeps what it has read.
    av_dict_set(&m.open_options, "preview_tables_by_position", "1", 0);
    // A fragmented file without a global index is not read fragment after
    // fragment from its start: the demuxer finds the fragment of a seek by
    // bisecting over the file, through this run's reader and its limits.
    av_dict_set(&m.open_options, "preview_bisect_fragments", "1", 0);
  }
  const AVInputFormat* demuxer = av_find_input_format(media.request.container.c_str());
  if (demuxer == nullptr) RaiseDecode();
  // On failure the framework frees the context (not our I/O context) and
  // clears the pointer.
  if (avformat_open_input(&m.format, nullptr, demuxer, &m.open_options) < 0) RaiseDecode();
  av_dict_free(&m.open_options);
  // A demuxer may end its header at a read the reader refused and still
  // succeed, with an index of what it got so far: its seeks would then name
  // a key frame far before the time.
  RaiseIfReaderFailed(stats);
  media.stream_index = ChooseVideoStream(m.format);
  media.start_ts = StreamStartTs(m.format->streams[media.stream_index]);
}

void ReadIndex(OpenMedia& media, RunStats& stats) {
  PhaseTimer timer(&stats.seek_us);
  stats.phase = phase::kIndex;
  CheckStop(media.control);
  AVStream* st = media.media.format->streams[media.stream_index];
  if (!PrepareSeekIndex(media, st)) RaiseDecode();
  if (av_seek_frame(media.media.format, media.stream_index, media.start_ts, AVSEEK_FLAG_BACKWARD) <
      0) {
    RaiseDecode();
  }
  RaiseIfReaderFailed(stats);
  const int64_t entries = SeekIndexEntryCount(st);
  stats.index_entries = entries;
  if (entries <= 0) RaiseDecode();
  CheckStop(media.control);
}

}  // namespace preview
