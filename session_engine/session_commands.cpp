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

// The part count picks the command form: 3 for lease, 7 for start and prepare, 2 for the rest. The
// second part is a resource for lease and close and a job token otherwise; its shape is checked
// before the lock is taken.
std::string SessionEngine::HandleSessionCommand(std::string_view text) {
  const std::vector<std::string> parts = SplitComponents(text);
  if (parts.size() < 2 || !IsToken32(parts[1])) return std::string(reply::kInvalid);

  // Held until the reply is built, so the handlers below run with the lock held and must not take
  // it again.
  std::lock_guard<std::mutex> lock(mutex_);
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

// Every check comes before the first change, so a refused command leaves the current job and the
// run as they were.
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
  // The run in progress may belong to a job already replaced or closed, so its token is compared
  // separately. A finished job blocks its token until it is released or replaced.
  if (job_.HasToken(token) || token == running_token_) return std::string(reply::kInvalid);
  const bool prepare = command == "prepare";
  if (prepare && time_ms != 0) return std::string(reply::kInvalid);
  // A prepare never displaces anything: even a finished job that was not released makes it busy,
  // while a start replaces it.
  if (prepare && (job_.state() != JobState::kNone || !running_token_.empty())) {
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

  // Drops the previous job, including a result not yet fetched. TakeRequest clears the cancel flag
  // before this request runs, so the cancel raised next stops only the older run.
  job_.Queue(std::move(request));
  // A newer start preempts the run in progress; its outcome is discarded.
  if (!running_token_.empty()) cancel_requested_.store(true, std::memory_order_release);
  wake_.notify_one();
  return std::string(reply::kAccepted);
}

std::string SessionEngine::Lease(const std::string& resource, const std::string& generation) {
  int64_t generation_value = 0;
  // 0 is the generation stored while no video is open, so it can't name one.
  if (!ParseBoundedNumber(generation, kMaxNumber, &generation_value) || generation_value == 0) {
    return std::string(reply::kInvalid);
  }
  // A deadline that has passed is not revived, even if the worker has not closed the video yet.
  const bool granted = running_token_.empty() && job_.state() != JobState::kQueued &&
                       !closed_resources_.contains(resource) && resource == open_resource_ &&
                       generation_value == open_generation_ && SteadyNowNs() < lease_deadline_;
  if (!granted) return std::string(reply::kMissing);
  // Counts from now and doesn't add up: with 30 s periods, a lease 20 s after a run ends at 50 s.
  // The decoder's deadline stays.
  lease_deadline_ = SteadyNowNs() + periods_.after_lease_ns;
  wake_.notify_one();
  return std::string(reply::kRetained);
}

std::string SessionEngine::Close(const std::string& resource) {
  const bool queued = job_.state() == JobState::kQueued && job_.HasResource(resource);
  // A finished job alone does not count: if its video is no longer open, the reply is missing and
  // the job keeps its result.
  if (resource != open_resource_ && resource != running_resource_ && !queued) {
    return std::string(reply::kMissing);
  }
  if (running_resource_ == resource) cancel_requested_.store(true, std::memory_order_release);
  if (job_.HasResource(resource)) job_.Forget();
  // The worker owns the media, so closing is left to it through this set. A resource that is only
  // queued has nothing to close.
  if (open_resource_ == resource || running_resource_ == resource) {
    closed_resources_.insert(resource);
  }
  wake_.notify_one();
  return std::string(reply::kClosing);
}

std::string SessionEngine::JobCommand(const std::string& command, const std::string& token) {
  if (!job_.HasToken(token)) return std::string(reply::kMissing);
  const JobState state = job_.state();
  if (command == "cancel") {
    // A queued job needs no flag, as Cancel finishes it on the spot. A running one stays pending
    // until its run ends.
    if (state == JobState::kRunning) cancel_requested_.store(true, std::memory_order_release);
    job_.Cancel();
    return job_.result();
  }
  const bool finished = state == JobState::kFinished;
  if (command == "release") {
    if (!finished) return std::string(reply::kBusy);
    job_.Forget();
    return std::string(reply::kReleased);
  }
  if (!finished) return std::string(reply::kPending);
  if (command == "result") return job_.result();
  // A job cancelled while queued, or ended without a report, has a result but no stats.
  if (job_.stats().empty()) return std::string(reply::kMissing);
  return job_.stats();
}

}  // namespace preview
