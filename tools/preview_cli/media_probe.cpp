// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace previewcli {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

// Our FFmpeg has no "file" protocol: the demuxer reads the file through this
// byte source.
struct FileSource {
  // Borrowed: ProbeMedia owns the handle and keeps it open for as long as the demuxer may read.
  std::FILE* file = nullptr;
  int64_t size = 0;
};

// A short read is passed on as it is. Zero bytes must become an error code, since FFmpeg expects
// AVERROR_EOF at the end and not 0.
int ReadFile(void* opaque, uint8_t* buffer, int size) {
  auto* source = static_cast<FileSource*>(opaque);
  const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), source->file);
  if (got == 0) return std::ferror(source->file) ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(got);
}

int64_t SeekFile(void* opaque, int64_t offset, int whence) {
  auto* source = static_cast<FileSource*>(opaque);
  // FFmpeg asks for the total size through this flag; the answer must not move the file position.
  if ((whence & AVSEEK_SIZE) != 0) return source->size;
  // AVSEEK_FORCE is only a hint, and fseeko would not accept it as part of whence.
  whence &= ~AVSEEK_FORCE;
  if (fseeko(source->file, static_cast<off_t>(offset), whence) != 0) return AVERROR(errno);
  return ftello(source->file);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// avio_context_free leaves the buffer alone, so it is freed first. It is taken from the context
// because FFmpeg may have replaced the one passed in at the start.
struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct InputClose {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

// The result is also the demuxer name that ProbeMedia looks up. In MP4 files bytes 4 to 7 hold the
// type of the first box, after its 4-byte size; input too short for a test gives "".
std::string SniffContainer(const std::string& head) {
  if (head.size() >= 4 && head.compare(0, 4, "\x1a\x45\xdf\xa3") == 0) return "matroska";
  if (head.size() >= 8) {
    const std::string box = head.substr(4, 4);
    for (const char* name : {"ftyp", "moov", "mdat", "free", "skip", "wide"}) {
      if (box == name) return "mov";
    }
  }
  return "";
}

// Fills MediaInfo from what opening the container yields; no packets are decoded. The owners are
// declared as file, I/O context, format context, so they are destroyed in reverse and nothing
// outlives what it reads from.
MediaInfo ProbeMedia(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  FileSource source{file.get(), 0};
  if (fseeko(file.get(), 0, SEEK_END) != 0 || (source.size = ftello(file.get())) < 0 ||
      fseeko(file.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  std::string head(16, '\0');
  // Cuts the string to the bytes really read, so that a tiny file is not judged by padding.
  head.resize(std::fread(head.data(), 1, head.size(), file.get()));
  // The demuxer must start at byte 0; rewind also clears the end-of-file mark that a short read
  // leaves.
  std::rewind(file.get());

  MediaInfo info;
  info.size = source.size;
  info.container = SniffContainer(head);
  if (info.container.empty()) {
    throw std::runtime_error(path +
                             ": unsupported container (not a Matroska or MP4/QuickTime file)");
  }

  // This is the tool's own FFmpeg (the add-on binds its copy inside): only real
  // errors of the header read are worth showing.
  av_log_set_level(AV_LOG_ERROR);
  // The buffer must come from av_malloc because FFmpeg may free or reallocate it.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) throw std::bad_alloc();
  std::unique_ptr<AVIOContext, IoContextFree> io(
      avio_alloc_context(buffer, kIoBufferBytes, 0, &source, ReadFile, nullptr, SeekFile));
  if (!io) {
    // Without a context nothing owns the buffer yet, so it is freed by hand.
    av_free(buffer);
    throw std::bad_alloc();
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw std::bad_alloc();
  raw->pb = io.get();
  // Tells FFmpeg that the I/O context is the caller's, so closing the input leaves it to its own
  // deleter.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* demuxer = av_find_input_format(info.container.c_str());
  // On failure avformat_open_input frees the context itself.
  const int opened = avformat_open_input(&raw, nullptr, demuxer, nullptr);
  if (opened < 0) {
    throw std::runtime_error(path + ": cannot read the " + info.container + " header (" +
                             ErrorText(opened) + ")");
  }
  std::unique_ptr<AVFormatContext, InputClose> format(raw);

  // A file without a video stream is no error here: codec and dimensions keep their defaults.
  const int video = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0) {
    const AVStream* stream = format->streams[video];
    info.video_codec = avcodec_get_name(stream->codecpar->codec_id);
    info.width = stream->codecpar->width;
    info.height = stream->codecpar->height;
    if (stream->duration > 0 && stream->time_base.num > 0) {
      // Converts from stream ticks: 900000 ticks at 1/90000 s become 10000 ms.
      info.duration_ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    }
  }
  // Falls back to the container's duration, counted in microseconds: 12500000 becomes 12500 ms. If
  // that is unknown too, the duration stays unset.
  if (info.duration_ms <= 0 && format->duration > 0) {
    info.duration_ms = av_rescale(format->duration, 1000, AV_TIME_BASE);
  }
  return info;
}

}  // namespace previewcli
