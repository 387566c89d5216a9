// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark's host process: loads the built add-on through the host stand-in
// and runs the commands that bench/run_bench.py writes to its standard input,
// one per line, answering each with one JSON line on standard output.
//
// Usage: velmorin-bench-driver ADDON.so
//   load                                      load the add-on, make its VFS instance
//   preview PROTOCOL PORT ID CONTAINER SIZE MS one preview (protocol 1 or 2)
//   close ID                                  session/close/<ID>
//   sleep MS                                  wait
//   mem                                       resident memory now and at its peak (KiB),
//                                             the process's minor page faults so far, and
//                                             the bytes the C library has handed out and not
//                                             had back (KiB; resident memory less that is
//                                             free memory it keeps)
//   reset_peak                                restart the peak (/proc/self/clear_refs)
//   trim                                      return the C library's free heap to the system
//   unload                                    destroy the instance and unload the add-on
// Times are steady-clock nanoseconds, comparable with time.monotonic_ns() in Python.

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "host_standin/addon_host.h"
#include "pipeline/steady_clock.h"
#include "protocol/replies.h"
#include "tools/preview_cli/preview_driver.h"

namespace {

// VmRSS and VmHWM of this process in KiB, its minor page faults, and what the C
// library has handed out (all arenas, mapped blocks included) in KiB.
nlohmann::json Memory() {
  std::ifstream status("/proc/self/status");
  nlohmann::json out = {{"rss_kb", -1}, {"hwm_kb", -1}};
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:" || key == "VmHWM:") {
      int64_t kb = 0;
      status >> kb;
      out[key == "VmRSS:" ? "rss_kb" : "hwm_kb"] = kb;
    }
    status.ignore(1 << 20, '\n');
  }
  rusage usage{};
  out["minflt"] = getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : -1;
  const struct mallinfo2 heap = mallinfo2();
  out["malloc_kb"] = static_cast<int64_t>((heap.uordblks + heap.hblkhd) / 1024);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " ADDON.so\n";
    return 2;
  }
  const std::string addon_path = argv[1];
  std::unique_ptr<hoststandin::AddonHost> host;
  std::unique_ptr<hoststandin::VfsInstance> vfs;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    nlohmann::json out = {{"verb", verb}};
    try {
      if (verb == "load") {
        const int64_t start = preview::SteadyNowNs();
        host = std::make_unique<hoststandin::AddonHost>(addon_path);
        vfs = host->CreateVfs();
        out["load_us"] = (preview::SteadyNowNs() - start) / 1000;
      } else if (verb == "preview") {
        int protocol = 2;
        previewcli::VideoSource source;
        int64_t time_ms = 0;
        in >> protocol >> source.port >> source.resource_id >> source.container >> source.size >>
            time_ms;
        if (!vfs) throw std::runtime_error("not loaded");
        previewcli::PreviewDriver driver(*vfs, source, protocol);
        const previewcli::RunOutcome run = driver.Preview(time_ms);
        out["ok"] = run.ok;
        out["word"] = run.word;
        out["actual_ms"] = run.actual_ms;
        out["started_ns"] = run.started_ns;
        out["finished_ns"] = run.finished_ns;
        out["wall_us"] = (run.finished_ns - run.started_ns) / 1000;
        out["stats"] = run.stats_line.empty()
                           ? nlohmann::json()
                           : nlohmann::json::parse(run.stats_line, nullptr, false);
      } else if (verb == "close") {
        std::string id;
        in >> id;
        if (!vfs) throw std::runtime_error("not loaded");
        out["reply"] = vfs->Command(std::string(preview::kSchemePrefix) + "session/close/" + id)
                           .value_or("<failed open>");
      } else if (verb == "sleep") {
        int64_t ms = 0;
        in >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      } else if (verb == "mem") {
        out.update(Memory());
      } else if (verb == "reset_peak") {
        std::ofstream("/proc/self/clear_refs") << "5\n";
      } else if (verb == "trim") {
        malloc_trim(0);
      } else if (verb == "unload") {
        vfs.reset();
        host.reset();
      } else {
        throw std::runtime_error("unknown command");
      }
    } catch (const std::exception& e) {
      out["error"] = e.what();
    }
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
