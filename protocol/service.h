// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>

#include "session_engine/warm_periods.h"

namespace preview {

// The process-wide preview service shared by the add-on and all its VFS
// instances. Owns at most one engine: the session engine or the legacy job.
class Service {
 public:
  // `periods`: how long the session engine keeps a video warm.
  explicit Service(WarmPeriods periods = kWarmPeriods);
  // Destroys the session engine, then the legacy job (joining their threads).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs one command URL and returns its reply bytes. May throw when memory or
  // a thread cannot be had; the caller reports a failed open.
  std::string HandleCommand(const std::string& url);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace preview
