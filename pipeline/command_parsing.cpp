// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/command_parsing.h"

namespace preview {

// Takes a command's text apart and checks its fields, reporting bad input through the return
// value. A command is first split at its slashes, and a start command's four fields then go
// through ParseStartFields, which leaves the digits and the token to the two smaller checks. An
// accepted port and resource can then be joined into the loopback address.
std::vector<std::string> SplitComponents(std::string_view text) {
  std::vector<std::string> components;
  size_t begin = 0;
  while (true) {
    const size_t slash = text.find('/', begin);
    if (slash == std::string_view::npos) {
      components.emplace_back(text.substr(begin));
      return components;
    }
    components.emplace_back(text.substr(begin, slash - begin));
    begin = slash + 1;
  }
}

bool IsToken32(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ParseBoundedNumber(std::string_view text, int64_t bound, int64_t* value) {
  // The limit counts characters, not value: "000000008080" passes as 8080, while a thirteenth
  // character fails even if it is a leading zero.
  if (text.empty() || text.size() > 12) return false;
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');  // twelve digits cannot overflow
  }
  if (number > bound) return false;
  *value = number;
  return true;
}

bool ParseStartFields(std::string_view port, std::string_view resource, std::string_view container,
                      std::string_view time, StartFields* out) {
  if (!ParseBoundedNumber(port, kMaxPort, &out->port) || out->port < kMinPort) return false;
  if (!IsToken32(resource)) return false;
  if (container != "matroska" && container != "mov") return false;
  if (!ParseBoundedNumber(time, kMaxTimeMs, &out->time_ms)) return false;
  // These are views into the caller's text, so that text must outlive out.
  out->resource = resource;
  out->container = container;
  return true;
}

std::string LoopbackUrl(int64_t port, std::string_view resource) {
  std::string url = "http://127.0.0.1:";
  url += std::to_string(port);
  url += '/';
  url += resource;
  return url;
}

}  // namespace preview
