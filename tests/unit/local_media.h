// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "pipeline/media_objects.h"
#include "tests/media/media_catalog.h"

namespace preview::test {

using testmedia::MediaPath;

// "matroska" for .mkv, "mov" otherwise.
std::string ContainerOf(const std::string& name);

// A local file as a custom AVIOContext: our FFmpeg has no "file" protocol.
// Must outlive every format context opened over it.
class LocalFileSource {
 public:
  explicit LocalFileSource(const std::string& path);
  ~LocalFileSource();
  LocalFileSource(const LocalFileSource&) = delete;
  LocalFileSource& operator=(const LocalFileSource&) = delete;

  AVIOContext* io() const { return io_; }

  // Opens the container with the named demuxer ("matroska" or "mov") over this
  // source, as a session run does (custom I/O, fast seek for Matroska, no
  // stream-info pass). Returns null on failure; the caller owns the context.
  AVFormatContext* OpenFormat(const std::string& container);

 private:
  static int Read(void* opaque, uint8_t* buffer, int capacity);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
  AVIOContext* io_ = nullptr;
};

// Fills media the way a run does before its first seek: format opened over
// source, packet and frames allocated, video stream chosen, decoder open.
// Returns the stream index; throws std::runtime_error with a reason on failure.
int OpenLocalMedia(LocalFileSource& source, const std::string& container, MediaObjects& media);

// Backward seek of the chosen stream to time_ms from its start, then a decoder
// flush: the seek of a single-attempt run. Throws on failure.
void SeekBackward(MediaObjects& media, int stream_index, int64_t time_ms);

// Mean of the luma plane of an 8-bit decoded frame (limited range as decoded).
double MeanLuma8(const AVFrame* frame);

// A generated file opened for a test: the source outlives the media objects.
struct LocalMedia {
  explicit LocalMedia(const std::string& name)
      : source(MediaPath(name)), stream_index(OpenLocalMedia(source, ContainerOf(name), media)) {}

  AVStream* stream() const { return media.format->streams[stream_index]; }

  LocalFileSource source;
  MediaObjects media;
  int stream_index;
};

}  // namespace preview::test
