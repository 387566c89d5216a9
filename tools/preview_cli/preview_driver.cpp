// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/preview_driver.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "pipeline/preview_result.h"
#include "pipeline/steady_clock.h"
#include "protocol/replies.h"
#include "tools/preview_cli/file_server.h"

namespace previewcli {

namespace {

// The client polls this often; the add-on's runs end within 10 s (prepare), so a
// run without a result after kPollLimit is reported as lost.
constexpr auto kPollInterval = std::chrono::microseconds(500);
// Counted from the moment the start is accepted, not from when it was sent.
constexpr auto kPollLimit = std::chrono::seconds(30);

// Removes one trailing line feed at most. The empty check comes first because back() on an empty
// string is undefined.
std::string WithoutLineFeed(std::string word) {
  if (!word.empty() && word.back() == '\n') word.pop_back();
  return word;
}

}  // namespace

// Two 64-bit draws give 16 digits each, taken from the low end, so a draw ending in 0x1f starts
// its half with "f1".
std::string RandomHex32() {
  static std::mt19937_64 generator{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (size_t i = 0; i < hex.size(); i += 16) {
    uint64_t bits = generator();
    for (size_t j = 0; j < 16; ++j, bits >>= 4) hex[i + j] = kDigits[bits & 15];
  }
  return hex;
}

// Only a reference to the instance is kept, so vfs must outlive the driver.
PreviewDriver::PreviewDriver(hoststandin::VfsInstance& vfs, VideoSource source, int protocol)
    : vfs_(vfs), source_(std::move(source)), protocol_(protocol) {}

// Protocol 2 commands get the "session/" prefix here, so callers pass the bare command. Only a
// missing reply throws; an empty one is returned for the caller to judge.
std::string PreviewDriver::Send(const std::string& command) {
  const std::string prefix = protocol_ == 2 ? "session/" : "";
  std::optional<std::string> reply =
      vfs_.Command(std::string(preview::kSchemePrefix) + prefix + command);
  if (!reply) throw std::runtime_error("the add-on failed to open the command " + command);
  return *reply;
}

RunOutcome PreviewDriver::Preview(int64_t time_ms) {
  return Run("start", time_ms);
}

RunOutcome PreviewDriver::Prepare() {
  if (protocol_ != 2) throw std::logic_error("prepare is a protocol 2 command");
  return Run("prepare", 0);
}

std::string PreviewDriver::Lease(int64_t generation) {
  if (protocol_ != 2) throw std::logic_error("lease is a protocol 2 command");
  return WithoutLineFeed(Send("lease/" + source_.resource_id + "/" + std::to_string(generation)));
}

// The shared sequence behind Preview and Prepare. A fresh token names this run in each later
// command.
RunOutcome PreviewDriver::Run(const std::string& verb, int64_t time_ms) {
  const std::string token = RandomHex32();
  std::string start = verb + "/" + token + "/" + std::to_string(source_.port) + "/" +
                      source_.resource_id + "/" + source_.container + "/" + std::to_string(time_ms);
  // Protocol 2 appends the file size as a last field: start/<token>/<port>/<id>/mov/3750/<size>.
  if (protocol_ == 2) start += "/" + std::to_string(source_.size);

  RunOutcome outcome;
  // Read before the start is sent, so the wall time includes the start command itself.
  outcome.started_ns = preview::SteadyNowNs();
  const std::string accepted = Send(start);
  if (accepted != "accepted\n") {
    throw std::runtime_error("the add-on answered '" + WithoutLineFeed(accepted) + "' to " + verb);
  }
  const auto give_up = std::chrono::steady_clock::now() + kPollLimit;
  for (;;) {
    outcome.reply = Send("result/" + token);
    if (outcome.reply != "pending\n") break;
    if (std::chrono::steady_clock::now() >= give_up) {
      // Tells the add-on to drop the run before the driver gives up on its token.
      Send("cancel/" + token);
      throw std::runtime_error("no result from the add-on after 30 s");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  outcome.finished_ns = preview::SteadyNowNs();

  if (const auto parsed = preview::ParsePreviewResult(outcome.reply)) {
    outcome.actual_ms = parsed->shown_ms;
    outcome.jpeg = std::string(parsed->jpeg);
    // A well-formed result with no picture bytes still counts as a failure.
    outcome.ok = !outcome.jpeg.empty();
    outcome.word = outcome.ok ? "" : "empty picture";
  } else {
    outcome.word = WithoutLineFeed(outcome.reply);
    // A bare word is success only for "prepared" in answer to prepare; any other word is a
    // failure.
    outcome.ok = verb == "prepare" && outcome.reply == "prepared\n";
  }
  if (protocol_ == 2) {
    const std::string stats = Send("stats/" + token);
    // A reply that is not a JSON object leaves both stats fields empty and does not fail the run.
    if (!stats.empty() && stats.front() == '{') {
      outcome.stats_line = stats;
      outcome.stats = ParseRunStats(stats);
    }
  }
  // Comes last, after result and stats have been read under the token, and for failed runs too.
  const std::string released = Send("release/" + token);
  if (released != "released\n") {
    throw std::runtime_error("the add-on answered '" + WithoutLineFeed(released) + "' to release");
  }
  return outcome;
}

}  // namespace previewcli
