// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace preview {

struct OpenMedia;

// Makes sure the stream's seek index is read before a seek relies on it, and
// that a seek never has to read clusters to find its key frame entry.
//
// The Matroska demuxer reads its index (the Cues) only inside its first seek,
// and its seek reads clusters in two cases: with no index entries (FFmpeg's
// generic seek then builds an index by reading packets from the first cluster
// on, up to the end of the file for H.264, whose packets carry no decoding
// time before the stream has been analysed), and when the target lies at or
// after the last index entry (it reads on from that entry until it finds a
// key frame after the target: to the end of the file when the index lists
// every key frame). For Matroska this function puts an end marker behind the
// index (an entry that is no key frame, after every real one, pointing at the
// end of the file) and then, if the index is still empty, reads it with a
// seek to before its first entry. With the marker no entry is ever the last,
// so seeks go straight to the key frame entry at or before their target. A
// file without index entries (no Cues, or fewer than two cue points, which
// FFmpeg ignores) is read whole when it is no larger than the run's byte
// budget, which indexes every key frame; a larger one fails at once, without
// reading clusters. Returns false when the stream has no index entries.
// Other containers read their index while opening: true without any work.
// Runs on the worker thread; raises DecodeError when the marker cannot be added
// or the file cannot be read whole, RunStopped when the run stops meanwhile.
bool PrepareSeekIndex(OpenMedia& open, AVStream* st);

// Index entries of the stream, not counting the end marker.
int64_t SeekIndexEntryCount(AVStream* st);

}  // namespace preview
