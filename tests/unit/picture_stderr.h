// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace preview::test {

// Whatever the code under it writes to the process's stderr.
class StderrCapture {
 public:
  // Flushing first sends text already buffered to the real stderr, so it does not end up in the
  // capture. With no temporary file, stderr stays where it was.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    if (file_) dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture before reading, so that buffered text reaches the file. The file is closed
  // here, so a second call returns the "no capture file" text.
  std::string Text() {
    Restore();
    std::string text;
    if (!file_) return "(no capture file)";
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) text += static_cast<char>(c);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  // Runs once: saved_ at -1 marks stderr as put back, so the destructor does nothing after Text().
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace preview::test
