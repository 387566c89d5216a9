// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark's loopback media server: the preview tool's file server, serving
// several files under resource ids and logging every request.
//
// Usage: velmorin-bench-server ID=PATH [ID=PATH...]
// Prints "port <n>" once listening, then one line per finished request:
//   <started_ns> <finished_ns> <status> <bytes_sent> <path> <range or ->
// (steady-clock nanoseconds, comparable with time.monotonic_ns() in Python).
// Runs until its standard input closes.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "tools/preview_cli/file_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ID=PATH [ID=PATH...]\n", argv[0]);
    return 2;
  }
  previewcli::FileServer server;
  for (int i = 1; i < argc; ++i) {
    const std::string pair = argv[i];
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "%s: expected ID=PATH, got %s\n", argv[0], argv[i]);
      return 2;
    }
    server.Serve(pair.substr(0, equals), pair.substr(equals + 1));
  }
  std::mutex out;
  server.SetRequestObserver([&out](const previewcli::ServedRequest& request) {
    std::lock_guard<std::mutex> lock(out);
    std::printf("%lld %lld %d %lld %s %s\n", static_cast<long long>(request.started_ns),
                static_cast<long long>(request.finished_ns), request.status,
                static_cast<long long>(request.bytes_sent), request.path.c_str(),
                request.range.empty() ? "-" : request.range.c_str());
    std::fflush(stdout);
  });
  {
    std::lock_guard<std::mutex> lock(out);
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
  }
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
