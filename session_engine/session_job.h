// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pipeline/reply_words.h"
#include "session_engine/preview_request.h"

namespace preview {

// Where the job the client addresses by its token stands. Each state owns
// these fields of SessionJob:
//   kNone      none: no job yet, or it was released or its video closed
//   kQueued    token, resource and the request waiting for the worker
//   kRunning   token and resource; result and stats once the run (or a cancel)
//              stored them, answered only when the job has finished
//   kFinished  token, resource, result and stats (empty stats: no report)
enum class JobState { kNone, kQueued, kRunning, kFinished };

// The current job of the engine; its transitions are the functions below and
// nothing else changes its state. Guarded by the engine's mutex.
class SessionJob {
 public:
  JobState state() const { return state_; }
  // The job exists and has this token (or resource).
  bool HasToken(const std::string& token) const {
    return state_ != JobState::kNone && token_ == token;
  }
  bool HasResource(const std::string& resource) const {
    return state_ != JobState::kNone && resource_ == resource;
  }
  // The run of `token` is this job's run.
  bool IsRunning(const std::string& token) const {
    return state_ == JobState::kRunning && token_ == token;
  }
  const std::string& result() const { return result_; }
  const std::string& stats() const { return stats_; }

  // Any state -> kQueued: a new job replaces the current one.
  void Queue(PreviewRequest request) {
    token_ = request.token;
    resource_ = request.resource_id;
    result_.clear();
    stats_.clear();
    request_ = std::move(request);
    state_ = JobState::kQueued;
  }
  // kQueued -> kRunning: hands the request to the worker.
  PreviewRequest Run() {
    state_ = JobState::kRunning;
    return std::move(request_);
  }
  // kRunning: keeps what the run left until the job finishes. The reply words
  // fit the strings' own buffers: storing one with empty stats allocates
  // nothing.
  void StoreOutcome(std::string result, std::string stats) {
    result_ = std::move(result);
    stats_ = std::move(stats);
  }
  void StoreOutcome(std::string_view word) {
    result_ = word;
    stats_.clear();
  }
  // kRunning -> kFinished, when the run of `token` was this job's.
  void Finish(const std::string& token) {
    if (IsRunning(token)) state_ = JobState::kFinished;
  }
  // Stores "cancelled\n" as the result; kQueued -> kFinished (the request is
  // dropped), kRunning stays until its run ends and kFinished stays.
  void Cancel() {
    if (state_ == JobState::kQueued) {
      request_ = PreviewRequest();
      state_ = JobState::kFinished;
    }
    result_ = reply::kCancelled;
  }
  // Any state -> kNone: the job is forgotten.
  void Forget() {
    token_.clear();
    resource_.clear();
    result_.clear();
    stats_.clear();
    request_ = PreviewRequest();
    state_ = JobState::kNone;
  }

 private:
  JobState state_ = JobState::kNone;
  std::string token_;
  std::string resource_;
  PreviewRequest request_;
  std::string result_;
  std::string stats_;
};

}  // namespace preview
