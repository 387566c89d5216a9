// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <utility>

#include "pipeline/reply_words.h"

namespace preview {

// Where the one protocol-1 job stands. Each state owns these fields of
// LegacyJobState:
//   kNone      none: no job yet, or it was released
//   kRunning   the token; its run is on the engine's worker thread
//   kFinished  the token and the result the client polls for
enum class LegacyState { kNone, kRunning, kFinished };

// The job the protocol-1 engine remembers; its transitions are the functions
// below and nothing else changes its state. Guarded by the engine's mutex.
class LegacyJobState {
 public:
  LegacyState state() const { return state_; }
  // The job exists and has this token.
  bool HasToken(const std::string& token) const {
    return state_ != LegacyState::kNone && token_ == token;
  }
  // kFinished: what a result command answers.
  const std::string& result() const { return result_; }

  // kNone or kFinished -> kRunning: a new job replaces the finished one.
  void Start(const std::string& token) {
    token_ = token;
    result_.clear();
    state_ = LegacyState::kRunning;
  }
  // kRunning -> kFinished with the run's outcome (a picture or a reply word).
  void Finish(std::string result) {
    result_ = std::move(result);
    state_ = LegacyState::kFinished;
  }
  // kFinished: the result becomes "cancelled\n". A running job keeps running:
  // its run sees the cancel and finishes it as cancelled.
  void Cancel() {
    if (state_ == LegacyState::kFinished) result_ = reply::kCancelled;
  }
  // kFinished -> kNone: the job is forgotten.
  void Release() {
    token_.clear();
    result_.clear();
    state_ = LegacyState::kNone;
  }

 private:
  LegacyState state_ = LegacyState::kNone;
  std::string token_;
  std::string result_;
};

}  // namespace preview
