// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "protocol/replies.h"
#include "tests/support/refusing_port.h"

namespace spinetest {

inline const std::string kPrefix(preview::kSchemePrefix);
inline const std::string kT = "0123456789abcdef0123456789abcdef";
inline const std::string kT2 = "fedcba9876543210fedcba9876543210";
inline const std::string kR = "00112233445566778899aabbccddeeff";

// A loopback port that accepts connections into its backlog and never answers:
// every request to it stalls until the run gives up.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }
  // True once a connection waits in the backlog, that is once a run has taken
  // its job and is reading (or the timeout passed first).
  bool WaitForConnection(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing listens on, bound for the whole test program: connections
// are refused at once.
inline int RefusingPort() {
  static const testsupport::RefusingPort refusing;
  return refusing.port();
}

// Repeats a command until its reply is no longer "pending\n" (or a timeout).
inline std::string PollUntilDone(const std::function<std::string()>& command,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string reply = command();
  while (reply == "pending\n" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reply = command();
  }
  return reply;
}

}  // namespace spinetest
