// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/tool_run.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "host_standin/addon_host.h"
#include "pipeline/run_stats.h"
#include "tools/preview_cli/contact_sheet.h"
#include "tools/preview_cli/file_server.h"
#include "tools/preview_cli/media_probe.h"
#include "tools/preview_cli/preview_driver.h"
#include "tools/preview_cli/preview_record.h"
#include "tools/preview_cli/report_file.h"
#include "tools/preview_cli/run_summary.h"

namespace previewcli {

namespace {

namespace fs = std::filesystem;

// Runs the whole tool for one video: check and probe the file, settle the times, start a file
// server or use the given one, load the add-on, then make the previews one by one and write the
// results. Bad input and setup trouble throw before any preview is made, while a failed preview is
// recorded and reported and turns the exit code to 1. The generation from each run's statistics is
// carried forward to the next lease. The records collected on the way feed the contact sheet, the
// report and the closing count.
constexpr int kDefaultCount = 8;
// Progress goes to stderr when more previews than this are made.
constexpr size_t kQuietCount = 4;
// After a run, answers still being written are waited for this long before the
// server's counts are read.
constexpr auto kSettleLimit = std::chrono::milliseconds(2000);

// The times of `count` previews spread evenly over the duration: the middle of
// each of `count` equal parts.
std::vector<int64_t> EvenTimes(int count, int64_t duration_ms) {
  std::vector<int64_t> times;
  // For 8 previews of 80000 ms the first is 1 * 80000 / 16 = 5000 and the last 15 * 80000 / 16 =
  // 75000. Multiplying before dividing keeps the precision, and the last time stays below the
  // duration.
  for (int i = 0; i < count; ++i) times.push_back((2 * i + 1) * duration_ms / (2 * count));
  return times;
}

// "http://127.0.0.1:PORT/<32 hex>" -> port and resource id.
VideoSource ParseServerUrl(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  const size_t slash = url.find('/', prefix.size());
  VideoSource source;
  // rfind with position 0 matches only at the start, so this is a prefix test.
  if (url.rfind(prefix, 0) == 0 && slash != std::string::npos) {
    const std::string port = url.substr(prefix.size(), slash - prefix.size());
    source.resource_id = url.substr(slash + 1);
    // At most five digits and nothing else, so stoi can neither throw nor overflow.
    if (!port.empty() && port.size() <= 5 &&
        port.find_first_not_of("0123456789") == std::string::npos) {
      source.port = std::stoi(port);
    }
  }
  const bool hex = source.resource_id.size() == 32 &&
                   source.resource_id.find_first_not_of("0123456789abcdef") == std::string::npos;
  // A URL that failed an earlier step still has port 0 or an empty id, so this one check catches
  // every malformed form.
  if (source.port < 1024 || source.port > 65535 || !hex) {
    throw std::runtime_error(
        "--server-url must look like http://127.0.0.1:PORT/<32 hex digits>, not " + url);
  }
  return source;
}

// Used only after a run has failed, to explain the failure and to decide whether to go on; it does
// not stop a first try.
bool SupportedCodec(const std::string& codec) {
  return codec == "h264" || codec == "hevc";
}

// Why a run gave no picture, in one line.
std::string FailureText(const RunOutcome& run, const MediaInfo& media) {
  std::string text = "the add-on answered \"" + run.word + "\"";
  if (run.stats) text += " (phase " + run.stats->phase + ", failure " + run.stats->failure + ")";
  if (!SupportedCodec(media.video_codec)) {
    text += media.video_codec.empty()
                ? "; the file has no video stream"
                : "; its video codec " + media.video_codec + " is not supported (h264, hevc only)";
  }
  return text;
}

// True when a failure says nothing else in this video can work: the video could
// not be opened, or its codec is not one the add-on decodes.
bool HopelessFailure(const RunOutcome& run, const MediaInfo& media) {
  if (!SupportedCodec(media.video_codec)) return true;
  return run.stats && run.stats->phase == preview::phase::kOpen &&
         run.stats->failure == preview::failure::kDecode;
}

// Binary mode keeps the JPEG bytes unchanged. The stream is closed before the check so that errors
// from the final flush count too.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Prints progress on stderr: one line per preview, or one line rewritten in place
// on a terminal.
class Progress {
 public:
  // Descriptor 2 is stderr. Whether it is a terminal decides between rewriting one line and
  // printing one line per preview.
  explicit Progress(size_t total) : total_(total), on_(total > kQuietCount), tty_(isatty(2) != 0) {}
  ~Progress() {
    // Erases the last progress line, but only if one was drawn.
    if (on_ && tty_ && shown_) std::fprintf(stderr, "\r\033[K");
  }
  void Show(size_t done, int64_t time_ms) {
    if (!on_) return;
    // On a terminal, "\r\033[K" returns to the start of the line and clears it, so a shorter text
    // leaves no remains of a longer one.
    std::fprintf(stderr, "%s[%zu/%zu] preview at %s done%s", tty_ ? "\r\033[K" : "", done, total_,
                 FormatTimeMs(time_ms).c_str(), tty_ ? "" : "\n");
    std::fflush(stderr);
    shown_ = true;
  }

 private:
  size_t total_;
  bool on_;
  bool tty_;
  bool shown_ = false;
};

// The video served to the add-on: by the tool's own server, or by the one that
// --server-url names (then there are no served counts). The server outlives the
// add-on: the add-on's open video holds connections to it.
struct ServedVideo {
  std::unique_ptr<FileServer> server;
  VideoSource source;
};

// Why the tool cannot run on this path, or nothing.
void CheckVideoFile(const std::string& video) {
  std::error_code error;
  const fs::file_status status = fs::status(video, error);
  if (!fs::exists(status)) throw std::runtime_error("cannot open " + video + ": no such file");
  if (!fs::is_regular_file(status)) throw std::runtime_error(video + " is not a regular file");
}

// The times asked for with -t, or spread evenly over the video; none past its end.
std::vector<int64_t> ChooseTimes(const CliOptions& options, const MediaInfo& media,
                                 const std::string& video_name) {
  const std::string& video = options.file;
  std::vector<int64_t> times = options.times_ms;
  if (times.empty()) {
    if (media.duration_ms <= 0) {
      throw std::runtime_error(video + " does not tell its duration; give times with -t");
    }
    times = EvenTimes(options.count > 0 ? options.count : kDefaultCount, media.duration_ms);
  }
  for (int64_t ms : times) {
    if (media.duration_ms > 0 && ms >= media.duration_ms) {
      throw std::runtime_error("time " + FormatTimeMs(ms) + " is past the end of " + video_name +
                               " (duration " + FormatTimeMs(media.duration_ms) + ")");
    }
  }
  return times;
}

// The output folder, made: -o, or out/<video stem>-preview.
fs::path MakeOutDir(const CliOptions& options) {
  const fs::path out_dir =
      options.out_dir.empty()
          ? fs::path("out") / (fs::path(options.file).stem().string() + "-preview")
          : fs::path(options.out_dir);
  std::error_code error;
  fs::create_directories(out_dir, error);
  if (error) throw std::runtime_error("cannot create " + out_dir.string() + ": " + error.message());
  return out_dir;
}

ServedVideo ServeVideo(const CliOptions& options, const MediaInfo& media) {
  ServedVideo served;
  if (options.server_url.empty()) {
    served.server = std::make_unique<FileServer>();
    served.source.port = served.server->port();
    served.source.resource_id = RandomHex32();
    served.server->Serve(served.source.resource_id, fs::absolute(options.file).string());
  } else {
    served.source = ParseServerUrl(options.server_url);
  }
  served.source.container = media.container;
  served.source.size = media.size;
  return served;
}

std::unique_ptr<hoststandin::AddonHost> HostAddon(const std::string& addon_path) {
  try {
    return std::make_unique<hoststandin::AddonHost>(addon_path);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot load the add-on " + addon_path + ": " + e.what());
  }
}

// The add-on's commands for one video, each run booked with what the server
// sent for it; the stats documents go to stdout with --json.
class ToolSession {
 public:
  ToolSession(const CliOptions& options, const MediaInfo& media, const std::string& video_name,
              ServedVideo& served, hoststandin::VfsInstance& vfs, size_t preview_count)
      : options_(options),
        media_(media),
        video_name_(video_name),
        server_(served.server.get()),
        driver_(vfs, served.source, options.protocol),
        progress_(preview_count) {}

  // --prepare: opens the video before the first preview and prints how that went.
  std::optional<PreviewRecord> Prepare() {
    if (!options_.prepare) return std::nullopt;
    PreviewRecord prepare;
    Measure(prepare, [&] { return driver_.Prepare(); });
    PrintStats(prepare);
    std::cout << "prepare: " << prepare.run.word;
    if (const std::string warmth = WarmthText(prepare); !warmth.empty())
      std::cout << ", " << warmth;
    std::cout << ", " << FormatMicros(WallMicros(prepare));
    if (prepare.served_requests >= 0) {
      std::cout << ", served " << FormatBytes(prepare.served_bytes) << " in "
                << CountText(prepare.served_requests, "request");
    }
    std::cout << std::endl;
    if (prepare.run.ok) {
      if (prepare.run.stats) generation_ = prepare.run.stats->generation;
    } else {
      prepare.error = FailureText(prepare.run, media_);
      std::cerr << "velmorin-preview: error: prepare failed: " << prepare.error << std::endl;
      any_failed_ = true;
    }
    return prepare;
  }

  // One preview per time (preview_count of them), each written to out_dir; stops early when a
  // failure says the others cannot work either.
  std::vector<PreviewRecord> Previews(const std::vector<int64_t>& times, const fs::path& out_dir) {
    std::vector<PreviewRecord> records;
    const int total = static_cast<int>(times.size());
    for (size_t i = 0; i < times.size(); ++i) {
      PreviewRecord record = Preview(static_cast<int>(i) + 1, times[i], out_dir);
      std::cout << SummaryLine(record, total) << std::endl;
      progress_.Show(i + 1, times[i]);
      records.push_back(record);
      if (!record.error.empty()) {
        std::string line = "velmorin-preview: error: preview " + std::to_string(record.index) +
                           " at " + FormatTimeMs(record.requested_ms) + " of " + video_name_ +
                           " failed: " + record.error;
        const bool stop = HopelessFailure(record.run, media_) && i + 1 < times.size();
        if (stop) line += "; not trying the other " + std::to_string(times.size() - i - 1);
        std::cerr << line << std::endl;
        if (stop) break;
      }
    }
    return records;
  }

  bool any_failed() const { return any_failed_; }

 private:
  PreviewRecord Preview(int index, int64_t time_ms, const fs::path& out_dir) {
    PreviewRecord record;
    record.index = index;
    record.requested_ms = time_ms;
    if (options_.lease && generation_ > 0) record.lease_reply = driver_.Lease(generation_);
    Measure(record, [&] { return driver_.Preview(time_ms); });
    if (record.run.ok) {
      record.file_name = "preview_" + std::to_string(record.index) + "_" +
                         std::to_string(record.requested_ms) + "ms.jpg";
      WriteFile(out_dir / record.file_name, record.run.jpeg);
    } else {
      record.error = FailureText(record.run, media_);
      any_failed_ = true;
    }
    if (record.run.stats && record.run.stats->generation > 0) {
      generation_ = record.run.stats->generation;
    }
    PrintStats(record);
    return record;
  }

  // Runs one command sequence and books what the server sent for it.
  template <typename Run>
  void Measure(PreviewRecord& record, Run&& run) {
    const ServedTotals before = server_ ? server_->Totals() : ServedTotals{};
    record.run = run();
    if (server_) {
      server_->WaitIdle(kSettleLimit);
      const ServedTotals after = server_->Totals();
      record.served_bytes = after.bytes_sent - before.bytes_sent;
      record.served_requests = after.requests - before.requests;
    }
  }

  void PrintStats(const PreviewRecord& record) const {
    if (options_.json && !record.run.stats_line.empty()) std::cout << record.run.stats_line;
  }

  const CliOptions& options_;
  const MediaInfo& media_;
  const std::string& video_name_;
  FileServer* server_;  // null with --server-url
  PreviewDriver driver_;
  // Cleared from the terminal when the run is over, after its last line.
  Progress progress_;
  int64_t generation_ = 0;  // the newest generation a stats report named
  bool any_failed_ = false;
};

// The contact sheet and the report, as asked for; returns the sheet's path or "".
std::string WriteOutputs(const CliOptions& options, const SheetHeading& heading,
                         const fs::path& out_dir, const std::optional<PreviewRecord>& prepare,
                         const std::vector<PreviewRecord>& records) {
  std::string sheet_path;
  if (options.contact_sheet) {
    sheet_path = (out_dir / "index.html").string();
    WriteContactSheet(sheet_path, heading, records);
  }
  if (!options.report_path.empty()) {
    WriteReport(options.report_path, options.file, heading, prepare, records);
  }
  return sheet_path;
}

}  // namespace

int RunTool(const CliOptions& options) {
  CheckVideoFile(options.file);
  const MediaInfo media = ProbeMedia(options.file);
  const std::string video_name = fs::path(options.file).filename().string();
  const std::vector<int64_t> times = ChooseTimes(options, media, video_name);
  const fs::path out_dir = MakeOutDir(options);
  ServedVideo served = ServeVideo(options, media);
  const std::unique_ptr<hoststandin::AddonHost> host = HostAddon(options.addon_path);
  const std::unique_ptr<hoststandin::VfsInstance> vfs = host->CreateVfs();

  ToolSession session(options, media, video_name, served, *vfs, times.size());
  const std::optional<PreviewRecord> prepare = session.Prepare();
  const std::vector<PreviewRecord> records = session.Previews(times, out_dir);
  const SheetHeading heading{video_name, media, options.protocol};
  const std::string sheet_path = WriteOutputs(options, heading, out_dir, prepare, records);

  const int total = static_cast<int>(times.size());
  int made = 0;
  for (const PreviewRecord& record : records) made += record.error.empty() ? 1 : 0;
  std::cout << made << " of " << total << " previews of " << video_name << " written to "
            << out_dir.string() << "/";
  if (!sheet_path.empty()) std::cout << " (contact sheet: " << sheet_path << ")";
  std::cout << std::endl;
  return session.any_failed() || made < total ? 1 : 0;
}

}  // namespace previewcli
