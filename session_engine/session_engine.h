// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "session_engine/preview_request.h"

namespace preview {

struct OpenMedia;

// The protocol-2 engine: one worker thread that runs queued requests one at a
// time and keeps the last opened video warm between them.
class SessionEngine {
 public:
  // Starts the worker thread; a thread that cannot be created throws.
  SessionEngine();
  // Stops the worker (cancelling a run in progress) and joins it.
  ~SessionEngine();
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // A run is in progress or a request is queued.
  bool IsBusy();

  // u is the command scheme prefix followed by the command text (no "session/").
  std::string HandleSessionCommand(const std::string& u);

  static constexpr int64_t kStartRunLimitNs = 5000000000;
  static constexpr int64_t kPrepareRunLimitNs = 10000000000;
  static constexpr int64_t kLeasePeriodNs = 30000000000;
  static constexpr int64_t kDecoderKeepPeriodNs = 30000000000;

 private:
  void WorkerLoop();
  // Takes the pending request and runs it; the job always ends with an outcome.
  void RunRequest(std::unique_lock<std::mutex>& lock, std::unique_ptr<OpenMedia>& media);
  // RunRequest's work once the request is taken; may throw out of memory.
  void RunTakenRequest(std::unique_lock<std::mutex>& lock, std::unique_ptr<OpenMedia>& media,
                       const PreviewRequest& request);
  void CloseMedia(std::unique_lock<std::mutex>& lock, std::unique_ptr<OpenMedia>& media);

  std::string StartOrPrepare(const std::string& command, const std::string& token,
                             const std::string& port, const std::string& resource,
                             const std::string& container, const std::string& time,
                             const std::string& size);
  std::string Lease(const std::string& resource, const std::string& generation);
  std::string Close(const std::string& resource);
  std::string JobCommand(const std::string& command, const std::string& token);

  // Threads: commands arrive on the host's threads (HandleSessionCommand); runs
  // happen on `worker`. The open video itself (OpenMedia) is a local of
  // WorkerLoop, owned by the worker alone and never seen by a command thread.
  //
  // Guarded by `mutex`: every field below from `stop_requested` to
  // `decoder_deadline`; the worker drops the lock only while it opens, runs,
  // closes or releases media, never while it reads or writes these fields.
  // `cancel_requested` is an atomic instead, because the reader of a run in
  // progress polls it without the lock. `worker` is set by the constructor and
  // joined by the destructor, both on the thread that owns the engine.
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> cancel_requested{false};
  bool stop_requested = false;
  std::optional<PreviewRequest> pending;
  std::set<std::string> closed_resources;
  std::string current_token;
  std::string current_resource;
  std::string running_token;
  std::string running_resource;
  std::string open_resource;
  std::string result;
  std::string stats;
  int64_t open_generation = 0;
  int64_t lease_deadline;
  int64_t decoder_deadline;
  std::thread worker;
};

}  // namespace preview
