// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/seek_index.h"

#include <limits>

#include "pipeline/run_error.h"
#include "session_engine/open_media.h"
#include "session_engine/ranged_reader.h"

namespace preview {
namespace {

// Time of the end marker: after every real entry (far beyond the longest
// request, 604800 s, in any time base), and below the range FFmpeg reserves
// for relative times.
constexpr int64_t kEndMarkerTs = int64_t{1} << 56;

// A target before every index entry and every packet time.
constexpr int64_t kBeforeEverything = std::numeric_limits<int64_t>::min() + 1;

const AVIndexEntry* LastEntry(AVStream* st) {
  const int count = avformat_index_get_entries_count(st);
  return count > 0 ? avformat_index_get_entry(st, count - 1) : nullptr;
}

bool IsEndMarker(const AVIndexEntry* entry) {
  return entry != nullptr && entry->timestamp == kEndMarkerTs && !(entry->flags & AVINDEX_KEYFRAME);
}

// Reads a Matroska file from its first cluster to its end. The demuxer adds an
// index entry for every key frame block it reads, so afterwards the index
// lists every key frame of the stream. A byte seek lands on the first cluster
// (FFmpeg raises every byte position to the start of the data), and the state
// the failed index seek left behind is the one FFmpeg's own generic seek reads
// from. Bounded by the run's byte and request limits and its deadline.
void IndexWholeFile(OpenMedia& open, AVStream* st) {
  AVFormatContext* format = open.media.format;
  if (av_seek_frame(format, st->index, 0, AVSEEK_FLAG_BYTE) < 0) RaiseDecode();
  AVPacket* packet = open.media.packet;
  for (;;) {
    CheckStop(open.control);
    const int r = av_read_frame(format, packet);
    av_packet_unref(packet);
    if (r == AVERROR_EOF) return;
    if (r < 0) RaiseDecode();
  }
}

}  // namespace

int64_t SeekIndexEntryCount(AVStream* st) {
  const int count = avformat_index_get_entries_count(st);
  return IsEndMarker(LastEntry(st)) ? count - 1 : count;
}

bool PrepareSeekIndex(OpenMedia& open, AVStream* st) {
  if (open.request.container != "matroska") return true;
  if (!IsEndMarker(LastEntry(st))) {
    // Not a key frame, so a backward search for a key frame never returns it.
    // Should the demuxer go to it after all, it finds the end of the file.
    if (av_add_index_entry(st, open.request.size, kEndMarkerTs, 0, 0, 0) < 0) RaiseDecode();
    if (SeekIndexEntryCount(st) < 1) {
      // Reads the Cues. With entries, the target is raised to the first one
      // and the demuxer only repositions. Without, the demuxer goes to the
      // marker (the end of the file) to look for key frames and finds none;
      // FFmpeg's generic seek then gives up, as the target lies before the
      // first entry (the marker). The result tells nothing more than the count.
      av_seek_frame(open.media.format, st->index, kBeforeEverything, AVSEEK_FLAG_BACKWARD);
      // A file that fits in the run's byte budget is read whole instead: the
      // seek FFmpeg would make reads no less, and a short clip without a usable
      // index (a single key frame, an interrupted recording) still previews.
      if (SeekIndexEntryCount(st) < 1 && open.request.size <= RangedReader::kMaxRunBytes) {
        IndexWholeFile(open, st);
      }
    }
  }
  return SeekIndexEntryCount(st) > 0;
}

}  // namespace preview
