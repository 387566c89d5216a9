// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Drives the add-on's command URLs for one video, as the client inside Kodi
// does: a start (protocol 2 "session/start", or protocol 1 "start"), polling of
// "result" until the run is over, "stats" (protocol 2) and "release".

#include <cstdint>
#include <optional>
#include <string>

#include "host_standin/addon_host.h"
#include "tools/preview_cli/run_stats_view.h"

namespace previewcli {

// Where the add-on reads the video: http://127.0.0.1:<port>/<resource_id>.
struct VideoSource {
  int port = 0;
  std::string resource_id;  // 32 lowercase hex digits
  std::string container;    // "matroska" or "mov"
  int64_t size = 0;         // bytes
};

// One command run: start, polls, stats, release.
struct RunOutcome {
  bool ok = false;
  std::string reply;       // the final "result" reply, whole
  std::string word;        // the reply word without its line feed when not a preview ("failed")
  int64_t actual_ms = -1;  // time of the picture (preview results)
  std::string jpeg;        // the picture (preview results)
  std::string stats_line;  // protocol 2: the stats document as the add-on sent it
  std::optional<RunStatsView> stats;
  int64_t started_ns = 0;   // steady clock when the start was sent
  int64_t finished_ns = 0;  // steady clock when the final result came back
};

class PreviewDriver {
 public:
  PreviewDriver(hoststandin::VfsInstance& vfs, VideoSource source, int protocol);

  // A preview at time_ms. Throws std::runtime_error when the add-on refuses a
  // command (the message names the command and the reply).
  RunOutcome Preview(int64_t time_ms);
  // Protocol 2: "prepare" and its result ("prepared" when ok).
  RunOutcome Prepare();
  // Protocol 2: "lease" of the given generation; returns the reply word
  // ("retained" or "missing").
  std::string Lease(int64_t generation);

 private:
  RunOutcome Run(const std::string& verb, int64_t time_ms);
  std::string Send(const std::string& command);

  hoststandin::VfsInstance& vfs_;
  VideoSource source_;
  int protocol_;
};

// 32 random lowercase hex digits, for tokens and resource ids.
std::string RandomHex32();

}  // namespace previewcli
