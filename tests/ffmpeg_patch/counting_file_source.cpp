// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ffmpeg_patch/counting_file_source.h"

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace preview::test {

// Frees the buffer through io->buffer, since libavformat may have replaced the one first passed
// in, and avio_context_free leaves the buffer alone.
void CountingFileSource::IoFreer::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);
  avio_context_free(&io);
}

// Finds the size by seeking to the end, then rewinds. Every early return leaves io_ null, so ok()
// reports the failure.
CountingFileSource::CountingFileSource(const std::string& path, int buffer_size)
    : file_(std::fopen(path.c_str(), "rb")) {
  if (!file_ || std::fseek(file_.get(), 0, SEEK_END) != 0) return;
  size_ = std::ftell(file_.get());
  if (size_ < 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0) return;
  auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
  if (!buffer) return;
  AVIOContext* io = avio_alloc_context(buffer, buffer_size, 0, this, Read, nullptr, Seek);
  if (!io) {
    // Without a context nothing else owns the buffer yet.
    av_free(buffer);
    return;
  }
  io->seekable = AVIO_SEEKABLE_NORMAL;
  io_.reset(io);
}

CountingFileSource::~CountingFileSource() = default;

// Sums the overlap of each recorded read with the window: a read of [100, 150) adds 30 to [120,
// 200). Bytes read twice count twice.
int64_t CountingFileSource::BytesReadWithin(int64_t begin, int64_t end) const {
  int64_t total = 0;
  for (const ReadRecord& read : reads_) {
    const int64_t from = std::max(begin, read.offset);
    const int64_t to = std::min(end, read.offset + read.length);
    if (to > from) total += to - from;
  }
  return total;
}

int CountingFileSource::ReadsStartingIn(int64_t begin, int64_t end) const {
  return static_cast<int>(std::count_if(reads_.begin(), reads_.end(), [&](const ReadRecord& r) {
    return r.offset >= begin && r.offset < end;
  }));
}

int CountingFileSource::Read(void* opaque, uint8_t* buffer, int capacity) {
  auto* self = static_cast<CountingFileSource*>(opaque);
  const size_t got = std::fread(buffer, 1, static_cast<size_t>(capacity), self->file_.get());
  // A read callback signals the end with AVERROR_EOF, not 0. Neither the end nor an error adds a
  // record.
  if (got == 0) return std::ferror(self->file_.get()) ? AVERROR(EIO) : AVERROR_EOF;
  self->reads_.push_back({self->position_, static_cast<int64_t>(got)});
  self->position_ += static_cast<int64_t>(got);
  self->bytes_read_ += static_cast<int64_t>(got);
  return static_cast<int>(got);
}

int64_t CountingFileSource::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<CountingFileSource*>(opaque);
  // AVSEEK_FORCE is a flag mixed into whence, so it must go before the comparisons below.
  // AVSEEK_SIZE only asks for the size and moves nothing.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return self->size_;
  int64_t target = offset;
  if (whence == SEEK_CUR)
    target += self->position_;
  else if (whence == SEEK_END)
    target += self->size_;
  else if (whence != SEEK_SET)
    return AVERROR(EINVAL);
  if (target < 0 || std::fseek(self->file_.get(), static_cast<long>(target), SEEK_SET) != 0)
    return AVERROR(EINVAL);
  // Moves only after fseek succeeded, so the offset of the next ReadRecord matches the file.
  self->position_ = target;
  return target;
}

}  // namespace preview::test
