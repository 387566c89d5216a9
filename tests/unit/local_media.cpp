// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/unit/local_media.h"

#include <cerrno>
#include <stdexcept>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "pipeline/video_decoder.h"
#include "pipeline/video_stream.h"

namespace preview::test {

// Feeds local files to FFmpeg through stdio callbacks and repeats the steps of a run up to an open
// decoder. LocalFileSource owns the file and the I/O context, OpenFormat puts a demuxer on top,
// and OpenLocalMedia adds the packet, frames and decoder that SeekBackward and decoding need. All
// formats opened over one source share its single file position, so they can be used one after
// another but not interleaved.
std::string ContainerOf(const std::string& name) {
  // The size check comes first because size() - 4 would wrap around for a shorter name. A bare
  // ".mkv" counts as "mov".
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".mkv") == 0 ? "matroska" : "mov";
}

// Does not throw: any failure leaves io_ null, which OpenFormat reports by returning null.
LocalFileSource::LocalFileSource(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) return;
  std::fseek(file_, 0, SEEK_END);
  size_ = std::ftell(file_);
  std::fseek(file_, 0, SEEK_SET);
  constexpr int kBufferSize = 32768;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  if (!buffer) return;
  io_ = avio_alloc_context(buffer, kBufferSize, 0, this, Read, nullptr, Seek);
  if (!io_) {
    // The buffer passes to the I/O context only once that exists, so here it must be freed by
    // hand.
    av_free(buffer);
    return;
  }
  io_->seekable = AVIO_SEEKABLE_NORMAL;
}

LocalFileSource::~LocalFileSource() {
  if (io_) {
    // FFmpeg may have replaced the buffer since construction, so the context's current pointer is
    // freed, not the original one. avio_context_free does not release it.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (file_) std::fclose(file_);
}

int LocalFileSource::Read(void* opaque, uint8_t* buffer, int capacity) {
  auto* self = static_cast<LocalFileSource*>(opaque);
  const size_t got = std::fread(buffer, 1, static_cast<size_t>(capacity), self->file_);
  // FFmpeg expects AVERROR_EOF at the end, not 0. A short read is fine and is returned as it is.
  if (got == 0) return AVERROR_EOF;
  return static_cast<int>(got);
}

int64_t LocalFileSource::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<LocalFileSource*>(opaque);
  // FFmpeg may combine this flag with whence, and the comparisons below need the plain value.
  whence &= ~AVSEEK_FORCE;
  // A size query returns the length without moving the file position.
  if (whence == AVSEEK_SIZE) return self->size_;
  int64_t position = offset;
  if (whence == SEEK_CUR) position += std::ftell(self->file_);
  if (whence == SEEK_END) position += self->size_;
  if (position < 0 || std::fseek(self->file_, position, SEEK_SET) != 0) return AVERROR(EINVAL);
  return position;
}

AVFormatContext* LocalFileSource::OpenFormat(const std::string& container) {
  if (!io_) return nullptr;
  // An earlier format may have left the position anywhere; rewinding lets the same source be
  // opened again.
  avio_seek(io_, 0, SEEK_SET);
  AVFormatContext* format = avformat_alloc_context();
  if (!format) return nullptr;
  format->pb = io_;
  // Tells FFmpeg that the I/O context is the caller's, so closing the format leaves it to this
  // source.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (container == "matroska") format->flags |= AVFMT_FLAG_FAST_SEEK;
  format->probesize = 1048576;
  format->max_analyze_duration = 1000000;
  const AVInputFormat* demuxer = av_find_input_format(container.c_str());
  if (!demuxer || avformat_open_input(&format, nullptr, demuxer, nullptr) < 0) return nullptr;
  return format;
}

// Each object is stored in media as soon as it exists, so after a throw the ones already made are
// still reachable there.
int OpenLocalMedia(LocalFileSource& source, const std::string& container, MediaObjects& media) {
  media.format = source.OpenFormat(container);
  if (!media.format) throw std::runtime_error("cannot open the test media");
  media.packet = av_packet_alloc();
  media.frame = av_frame_alloc();
  media.picture = av_frame_alloc();
  if (!media.packet || !media.frame || !media.picture) throw std::bad_alloc();
  const int stream_index = ChooseVideoStream(media.format);
  OpenDecoder(media, stream_index, nullptr);
  return stream_index;
}

void SeekBackward(MediaObjects& media, int stream_index, int64_t time_ms) {
  AVStream* st = media.format->streams[stream_index];
  // Converts to stream ticks and adds the stream's start, with an unknown start counting as 0.
  // With a 1/12800 time base and a start of 1024, 4500 ms becomes 57600 + 1024 = 58624.
  const int64_t target = av_rescale_q(time_ms, AVRational{1, 1000}, st->time_base) +
                         (st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time);
  if (av_seek_frame(media.format, stream_index, target, AVSEEK_FLAG_BACKWARD) < 0) {
    throw std::runtime_error("seek failed");
  }
  // Without the flush the decoder could still return frames from before the seek.
  avcodec_flush_buffers(media.decoder);
}

double MeanLuma8(const AVFrame* frame) {
  double sum = 0;
  for (int y = 0; y < frame->height; ++y) {
    // Steps by linesize since rows may be padded, and widens before multiplying so that the offset
    // is not computed in int.
    const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    for (int x = 0; x < frame->width; ++x) sum += row[x];
  }
  return sum / (static_cast<double>(frame->width) * frame->height);
}

}  // namespace preview::test
