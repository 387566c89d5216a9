// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/ffmpeg_patch/counting_file_source.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace preview::test {

// Entries put, in this order, into the options dictionary of an open.
using OpenOptions = std::vector<std::pair<std::string, std::string>>;

// What the demuxer made of a file's streams.
struct StreamCounts {
  int video_tracks = 0;       // video streams that are not attached pictures
  int attached_pictures = 0;  // video streams with AV_DISPOSITION_ATTACHED_PIC
  int attachments = 0;        // AVMEDIA_TYPE_ATTACHMENT streams
};

// A file opened by our libavformat with a named demuxer over a
// CountingFileSource, with the given options and no stream-info pass.
class OpenedMedia {
 public:
  OpenedMedia(const std::string& path, const std::string& demuxer, const OpenOptions& options,
              int buffer_size = CountingFileSource::kBufferSize);
  ~OpenedMedia();
  OpenedMedia(const OpenedMedia&) = delete;
  OpenedMedia& operator=(const OpenedMedia&) = delete;

  // The result of avformat_open_input (AVERROR(ENOENT) when the file or the
  // demuxer is missing).
  int result() const { return result_; }
  AVFormatContext* format() const { return format_.get(); }
  const CountingFileSource& source() const { return source_; }
  // Keys that the open left in the options dictionary.
  const std::vector<std::string>& leftover_keys() const { return leftover_keys_; }
  StreamCounts streams() const;

 private:
  struct FormatCloser {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
  };

  CountingFileSource source_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  int result_ = AVERROR(ENOENT);
  std::vector<std::string> leftover_keys_;
};

}  // namespace preview::test
