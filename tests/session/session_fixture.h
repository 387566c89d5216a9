// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Drives the built add-on through the host stand-in against the loopback test
// server, the way a client does: session commands, polling, statistics.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "host_standin/addon_host.h"
#include "pipeline/preview_result.h"
#include "protocol/replies.h"
#include "tests/media/media_catalog.h"
#include "tests/support/jpeg_check.h"
#include "tests/support/media_server.h"

namespace sessiontest {

inline const std::string kPrefix(preview::kSchemePrefix);

using testmedia::MediaPath;

// A stable 32-hex resource id for a media file name.
// Key frame packet sizes by presentation time in ms, from Debian's ffprobe.
inline std::map<int64_t, int64_t> KeyFrameSizes(const std::string& path) {
  std::map<int64_t, int64_t> sizes;
  const std::string command =
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size,flags -of csv=p=0 "
      "'" +
      path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return sizes;
  char line[256];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    double pts = 0;
    long long size = 0;
    char flags[16] = {};
    if (std::sscanf(line, "%lf,%lld,%15s", &pts, &size, flags) == 3 && flags[0] == 'K') {
      sizes[static_cast<int64_t>(pts * 1000 + 0.5)] = size;
    }
  }
  pclose(pipe);
  return sizes;
}

inline std::string ResourceId(const std::string& name) {
  uint64_t a = 1469598103934665603ull, b = 1099511628211ull;
  for (const unsigned char c : name) {
    a = (a ^ c) * 1099511628211ull;
    b = (b ^ c) * 14029467366897019727ull + 1;
  }
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

// A preview result taken apart.
struct Preview {
  bool ok = false;
  int64_t ms = -1;
  std::string jpeg;
  int width = 0;
  int height = 0;
  double mean_luma = 0;
};

// Parses "VLP1\n<ms>\n<jpeg>" and decodes the JPEG (size and mean luma).
inline Preview ParsePreview(const std::string& reply) {
  Preview p;
  const std::optional<preview::PreviewResult> parsed = preview::ParsePreviewResult(reply);
  if (!parsed) return p;
  p.ms = parsed->shown_ms;
  p.jpeg = std::string(parsed->jpeg);
  const testsupport::JpegInfo info = testsupport::DecodeJpeg(parsed->jpeg);
  p.width = info.width;
  p.height = info.height;
  p.mean_luma = info.mean_luma;
  p.ok = info.ok;
  return p;
}

// Test name of a parameterised case: the file and the time, alphanumerics only.
inline std::string CaseName(const char* file, int64_t time_ms) {
  std::string name = std::string(file) + "_" + std::to_string(time_ms);
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<hoststandin::AddonHost>(VELMORIN_ADDON_PATH);
    vfs = host->CreateVfs();
  }
  void TearDown() override {
    vfs.reset();
    host.reset();
  }

  // Serves a generated media file; returns its resource id.
  std::string ServeMedia(const std::string& name) {
    const std::string id = ResourceId(name);
    server.Serve("/" + id, MediaPath(name));
    return id;
  }
  static int64_t MediaSize(const std::string& name) {
    return static_cast<int64_t>(std::filesystem::file_size(MediaPath(name)));
  }

  std::string Command(const std::string& text) {
    const auto reply = vfs->Command(kPrefix + text);
    EXPECT_TRUE(reply.has_value()) << text;
    return reply.value_or("<failed open>");
  }
  std::string Session(const std::string& text) { return Command("session/" + text); }

  std::string Start(const std::string& token, const std::string& name, int64_t time_ms,
                    const std::string& container = "", int64_t size = -1,
                    const std::string& verb = "start") {
    const std::string c =
        !container.empty() ? container : (name.ends_with(".mp4") ? "mov" : "matroska");
    return Session(verb + "/" + token + "/" + std::to_string(server.port()) + "/" +
                   ResourceId(name) + "/" + c + "/" + std::to_string(time_ms) + "/" +
                   std::to_string(size >= 0 ? size : MediaSize(name)));
  }

  // Polls result/<token> until it is no longer "pending\n".
  std::string WaitResult(const std::string& token, const std::string& verb = "session/result/") {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string reply = Command(verb + token);
    while (reply == "pending\n" && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      reply = Command(verb + token);
    }
    return reply;
  }

  nlohmann::json Stats(const std::string& token) {
    const std::string text = Session("stats/" + token);
    EXPECT_TRUE(text.ends_with("\"}\n")) << text;
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    return nlohmann::json::parse(text, nullptr, false);
  }

  // Start, wait, parse: the common case.
  Preview Run(const std::string& token, const std::string& name, int64_t time_ms) {
    EXPECT_EQ(Start(token, name, time_ms), "accepted\n");
    return ParsePreview(WaitResult(token));
  }

  testsupport::MediaServer server;
  std::unique_ptr<hoststandin::AddonHost> host;
  std::unique_ptr<hoststandin::VfsInstance> vfs;
};

// Distinct 32-hex tokens.
inline std::string Token(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

}  // namespace sessiontest
