// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

namespace preview::test {

// One call of the read callback: where it started and how many bytes it gave.
struct ReadRecord {
  int64_t offset = 0;
  int64_t length = 0;
};

// A local file as a seekable custom AVIOContext (our FFmpeg has no "file"
// protocol) that counts the bytes handed to FFmpeg and records every read.
// Must outlive every format context opened over it.
class CountingFileSource {
 public:
  static constexpr int kBufferSize = 32768;

  // buffer_size: of the I/O context's buffer.
  explicit CountingFileSource(const std::string& path, int buffer_size = kBufferSize);
  ~CountingFileSource();
  CountingFileSource(const CountingFileSource&) = delete;
  CountingFileSource& operator=(const CountingFileSource&) = delete;

  bool ok() const { return io_ != nullptr; }
  AVIOContext* io() const { return io_.get(); }
  int64_t size() const { return size_; }
  int64_t bytes_read() const { return bytes_read_; }
  const std::vector<ReadRecord>& reads() const { return reads_; }

  // Bytes handed out by reads that lie inside [begin, end).
  int64_t BytesReadWithin(int64_t begin, int64_t end) const;
  // Number of reads that started inside [begin, end).
  int ReadsStartingIn(int64_t begin, int64_t end) const;

 private:
  static int Read(void* opaque, uint8_t* buffer, int capacity);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  struct IoFreer {
    void operator()(AVIOContext* io) const;
  };

  std::unique_ptr<std::FILE, FileCloser> file_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t bytes_read_ = 0;
  std::vector<ReadRecord> reads_;
  std::unique_ptr<AVIOContext, IoFreer> io_;
};

}  // namespace preview::test
