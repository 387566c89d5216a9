// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pipeline/log_route.h"
#include "session_engine/warm_periods.h"

namespace preview {

// The process-wide preview service shared by the add-on and all its VFS
// instances. Owns at most one engine: the session engine or the legacy job.
class Service {
 public:
  // `periods`: how long the session engine keeps a video warm. `log`: where
  // FFmpeg's messages and ours go while the service lives (the host's log);
  // without one, FFmpeg's output is left as it is and ours is dropped.
  explicit Service(WarmPeriods periods = kWarmPeriods, LogSink log = nullptr);
  // Destroys the session engine, then the legacy job (joining their threads),
  // then ends the log route: no message reaches the sink afterwards.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs one command URL and returns its reply bytes. May throw when memory or
  // a thread cannot be had; the caller reports a failed open.
  std::string HandleCommand(const std::string& url);

 private:
  // Service mutex held. Hands the command text (after the scheme and
  // "session/") to the engine of its protocol, making it first if the command
  // creates one.
  std::string RouteLegacy(std::string_view text, bool creating);
  std::string RouteSession(std::string_view text, bool creating);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace preview
