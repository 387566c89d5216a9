// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ffmpeg_patch/opened_media.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace preview::test {
namespace {

// Owns an options dictionary for the length of one open.
class Dictionary {
 public:
  Dictionary() = default;
  ~Dictionary() { av_dict_free(&dict_); }
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Gives the pointer's address because both av_dict_set and avformat_open_input may replace the
  // dictionary.
  AVDictionary** get() { return &dict_; }
  // Copies the keys, so the result outlives the dictionary.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_iterate(dict_, entry))) keys.emplace_back(entry->key);
    return keys;
  }

 private:
  AVDictionary* dict_ = nullptr;
};

}  // namespace

OpenedMedia::OpenedMedia(const std::string& path, const std::string& demuxer,
                         const OpenOptions& options, int buffer_size)
    : source_(path, buffer_size) {
  const AVInputFormat* input_format = av_find_input_format(demuxer.c_str());
  // Returns before result_ or format_ is touched.
  if (!source_.ok() || !input_format) return;
  AVFormatContext* format = avformat_alloc_context();
  if (!format) {
    result_ = AVERROR(ENOMEM);
    return;
  }
  format->pb = source_.io();
  // Marks pb as the caller's, so closing the format context leaves the I/O context to source_.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  Dictionary dict;
  for (const auto& [key, value] : options) av_dict_set(dict.get(), key.c_str(), value.c_str(), 0);
  // On failure avformat_open_input frees the context and nulls the pointer.
  result_ = avformat_open_input(&format, nullptr, input_format, dict.get());
  // Takes ownership only after the open, so a context freed by a failed open is not freed again.
  format_.reset(format);
  // avformat_open_input removes the options it recognised, so the remaining keys are those that
  // nothing took.
  leftover_keys_ = dict.Keys();
}

OpenedMedia::~OpenedMedia() = default;

// Cover art is also a video stream, told apart by its disposition: a film with one video track and
// one cover gives one of each. Sound and subtitles are not counted, and a failed open returns the
// default counts.
StreamCounts OpenedMedia::streams() const {
  StreamCounts counts;
  if (!format_) return counts;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVStream* stream = format_->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
      ++counts.attachments;
    } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
        ++counts.attached_pictures;
      else
        ++counts.video_tracks;
    }
  }
  return counts;
}

}  // namespace preview::test
