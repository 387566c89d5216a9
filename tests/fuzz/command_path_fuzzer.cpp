// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzz target: the whole command path. Each input is a list of command URLs, one
// per line, run in order through a fresh preview::Service (so the legacy job and
// the session engine come and go with their threads). A start or prepare whose
// port would be accepted is pointed at a loopback port that refuses every
// connection, so a run fails within moments and never reaches another program.
// Every reply must be a vocabulary word, a capability document, a statistics
// line or a preview result; the service must go away promptly.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "protocol/replies.h"
#include "protocol/service.h"
#include "tests/support/refusing_port.h"
#include "tests/support/reply_kind.h"

namespace {

constexpr std::string_view kPrefix = preview::kSchemePrefix;
constexpr size_t kMaxCommands = 24;

// The refused port every accepted start is pointed at; bound for the process.
std::string RefusingPortText() {
  static const testsupport::RefusingPort refusing;
  static const std::string port = std::to_string(refusing.port());
  return port;
}

// 1 to 12 digits whose value is a port the service would connect to.
bool AcceptedPort(std::string_view text) {
  if (text.empty() || text.size() > 12) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1024 && value <= 65535;
}

// Replaces the port component of a start or prepare command (with or without
// "session/") when the service would accept it.
std::string PointPortAtNothing(const std::string& url) {
  if (url.compare(0, kPrefix.size(), kPrefix) != 0) return url;
  size_t begin = kPrefix.size();
  if (url.compare(begin, 8, "session/") == 0) begin += 8;
  const size_t verb_end = url.find('/', begin);
  if (verb_end == std::string::npos) return url;
  const std::string_view verb(url.data() + begin, verb_end - begin);
  if (verb != "start" && verb != "prepare") return url;
  const size_t token_end = url.find('/', verb_end + 1);
  if (token_end == std::string::npos) return url;
  const size_t port_begin = token_end + 1;
  size_t port_end = url.find('/', port_begin);
  if (port_end == std::string::npos) port_end = url.size();
  if (!AcceptedPort(std::string_view(url).substr(port_begin, port_end - port_begin))) return url;
  return url.substr(0, port_begin) + RefusingPortText() + url.substr(port_end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);  // refused connections are the normal case here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> commands;
  std::string line;
  for (size_t i = 0; i < size && commands.size() < kMaxCommands; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      commands.push_back(PointPortAtNothing(line));
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty() && commands.size() < kMaxCommands) commands.push_back(PointPortAtNothing(line));

  auto service = std::make_unique<preview::Service>();
  for (const std::string& url : commands) {
    if (url.empty()) {
      // An empty line lets the engines' threads move on before the next command.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const std::string reply = service->HandleCommand(url);
    if (testsupport::ClassifyReply(reply) == testsupport::ReplyKind::kUnknown) {
      std::fprintf(stderr, "command_path_fuzzer: reply outside the vocabulary to '%s': '%s'\n",
                   url.c_str(), reply.c_str());
      std::abort();
    }
  }
  const auto begin = std::chrono::steady_clock::now();
  service.reset();
  const auto took = std::chrono::steady_clock::now() - begin;
  // Generous: on a loaded machine a starved thread can take seconds; a run that
  // ignores its cancel would hold the destructor for at least its 5 s limit.
  if (took > std::chrono::seconds(10)) {
    std::fprintf(stderr, "command_path_fuzzer: destroying the service took %lld ms\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::abort();
  }
  return 0;
}
