// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/service.h"

#include <mutex>
#include <optional>

#include "legacy/legacy_job.h"
#include "pipeline/allocation_cap.h"
#include "protocol/replies.h"
#include "session_engine/session_engine.h"

namespace preview {

struct Service::State {
  State(WarmPeriods periods, LogSink log) : warm_periods(periods) {
    if (log != nullptr) log_route.emplace(log);
  }
  // First member: made before and ended after everything that can log.
  std::optional<LogRoute> log_route;
  const WarmPeriods warm_periods;
  std::mutex mutex;
  std::unique_ptr<LegacyJob> legacy_job;
  std::unique_ptr<SessionEngine> session_engine;
};

Service::Service(WarmPeriods periods, LogSink log) : state_(std::make_unique<State>(periods, log)) {
  CapFfmpegAllocations();
}

Service::~Service() {
  // The session engine first, then the legacy job; each joins its thread.
  state_->session_engine.reset();
  state_->legacy_job.reset();
}

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string Service::HandleCommand(const std::string& url) {
  if (url.size() > kMaxRouterUrl || !StartsWith(url, kSchemePrefix)) {
    return std::string(reply::kInvalid);
  }
  // The command text: what follows the scheme and, in protocol 2, "session/".
  std::string_view text = std::string_view(url).substr(kSchemePrefix.size());
  const bool session = StartsWith(text, kSessionPrefix);
  if (session) text.remove_prefix(kSessionPrefix.size());

  if (text == kCapabilitiesCommand) {
    return std::string(session ? kSessionCapabilities : kLegacyCapabilities);
  }
  const bool creating = StartsWith(text, "start/") || (session && StartsWith(text, "prepare/"));

  std::lock_guard<std::mutex> lock(state_->mutex);
  return session ? RouteSession(text, creating) : RouteLegacy(text, creating);
}

// An existing engine answers every command of its protocol; a creating command
// replaces an idle engine of the other protocol first, before its own checks.
std::string Service::RouteLegacy(std::string_view text, bool creating) {
  if (!state_->legacy_job) {
    if (!creating) return std::string(reply::kMissing);
    if (state_->session_engine && state_->session_engine->IsBusy()) {
      return std::string(reply::kBusy);
    }
    state_->session_engine.reset();
    state_->legacy_job = std::make_unique<LegacyJob>();
  }
  // Without "session/", a URL within the router's limit can carry 8 characters
  // more than a command text may have.
  if (text.size() > kMaxCommandText) return std::string(reply::kInvalid);
  return state_->legacy_job->HandleLegacyCommand(text);
}

std::string Service::RouteSession(std::string_view text, bool creating) {
  if (!state_->session_engine) {
    if (!creating) return std::string(reply::kMissing);
    if (state_->legacy_job && state_->legacy_job->IsBusy()) return std::string(reply::kBusy);
    state_->legacy_job.reset();
    state_->session_engine = std::make_unique<SessionEngine>(state_->warm_periods);
  }
  return state_->session_engine->HandleSessionCommand(text);
}

}  // namespace preview
