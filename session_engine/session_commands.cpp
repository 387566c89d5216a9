// SPDX-License-Identifier: GPL-2.0-or-later
// The protocol-2 command handler: validates a command, updates the engine's
// bookkeeping under its mutex and wakes the worker where needed. It never waits
// for a run.
#include <mutex>

#include "pipeline/command_parsing.h"
#include "pipeline/reply_words.h"
#include "pipeline/steady_clock.h"
#include "session_engine/session_engine.h"

namespace preview {

std::string SessionEngine::HandleSessionCommand(std::string_view text) {
  const std::vector<std::string> parts = SplitComponents(text);
  if (parts.size() < 2 || !IsToken32(parts[1])) return std::string(reply::kInvalid);

  std::lock_guard<std::mutex> lock(mutex);
  const std::string& command = parts[0];
  if (command == "lease" && parts.size() == 3) return Lease(parts[1], parts[2]);
  if ((command == "start" || command == "prepare") && parts.size() == 7) {
    return StartOrPrepare(command, parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]);
  }
  if (parts.size() == 2) {
    if (command == "close") return Close(parts[1]);
    if (command == "result" || command == "stats" || command == "cancel" || command == "release") {
      return JobCommand(command, parts[1]);
    }
  }
  return std::string(reply::kInvalid);
}

std::string SessionEngine::StartOrPrepare(const std::string& command, const std::string& token,
                                          const std::string& port, const std::string& resource,
                                          const std::string& container, const std::string& time,
                                          const std::string& size) {
  StartFields start;
  int64_t size_value = 0;
  if (!ParseStartFields(port, resource, container, time, &start)) {
    return std::string(reply::kInvalid);
  }
  const int64_t time_ms = start.time_ms;
  if (!ParseBoundedNumber(size, kMaxNumber, &size_value) || size_value < kMinSize) {
    return std::string(reply::kInvalid);
  }
  if (token == current_token || token == running_token) return std::string(reply::kInvalid);
  const bool prepare = command == "prepare";
  if (prepare && time_ms != 0) return std::string(reply::kInvalid);
  if (prepare && (!current_token.empty() || !running_token.empty() || pending)) {
    return std::string(reply::kBusy);
  }

  PreviewRequest request;
  request.token = token;
  request.resource_id = resource;
  request.container = container;
  request.url = LoopbackUrl(start.port, resource);
  request.time_ms = time_ms;
  request.size = size_value;
  request.prepare = prepare;

  pending = std::move(request);
  current_token = token;
  current_resource = resource;
  result.clear();
  stats.clear();
  // A newer start preempts the run in progress; its outcome is discarded.
  if (!running_token.empty()) cancel_requested.store(true, std::memory_order_release);
  wake.notify_one();
  return std::string(reply::kAccepted);
}

std::string SessionEngine::Lease(const std::string& resource, const std::string& generation) {
  int64_t generation_value = 0;
  if (!ParseBoundedNumber(generation, kMaxNumber, &generation_value) || generation_value == 0) {
    return std::string(reply::kInvalid);
  }
  const bool granted = running_token.empty() && !pending && !closed_resources.contains(resource) &&
                       resource == open_resource && generation_value == open_generation &&
                       SteadyNowNs() < lease_deadline;
  if (!granted) return std::string(reply::kMissing);
  lease_deadline = SteadyNowNs() + periods.after_lease_ns;
  wake.notify_one();
  return std::string(reply::kRetained);
}

std::string SessionEngine::Close(const std::string& resource) {
  const bool queued = pending && pending->resource_id == resource;
  if (resource != open_resource && resource != running_resource && !queued) {
    return std::string(reply::kMissing);
  }
  if (queued) pending.reset();
  if (running_resource == resource) cancel_requested.store(true, std::memory_order_release);
  if (current_resource == resource) {
    current_token.clear();
    current_resource.clear();
    result.clear();
    stats.clear();
  }
  if (open_resource == resource || running_resource == resource) {
    closed_resources.insert(resource);
  }
  wake.notify_one();
  return std::string(reply::kClosing);
}

std::string SessionEngine::JobCommand(const std::string& command, const std::string& token) {
  if (token != current_token) return std::string(reply::kMissing);
  const bool running = running_token == token;
  if (command == "cancel") {
    pending.reset();
    if (running) cancel_requested.store(true, std::memory_order_release);
    result = reply::kCancelled;
    return result;
  }
  if (command == "release") {
    if (running || pending) return std::string(reply::kBusy);
    current_token.clear();
    current_resource.clear();
    result.clear();
    stats.clear();
    return std::string(reply::kReleased);
  }
  if (running || pending) return std::string(reply::kPending);
  if (command == "result") return result;
  if (stats.empty()) return std::string(reply::kMissing);
  return stats;
}

}  // namespace preview
