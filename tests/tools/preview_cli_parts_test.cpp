// SPDX-License-Identifier: GPL-2.0-or-later
// The preview tool's own parts: time parsing, container sniffing, the result
// parser and the loopback file server that the byte counts come from.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/preview_cli/cli_options.h"
#include "tools/preview_cli/file_server.h"
#include "tools/preview_cli/media_probe.h"
#include "tools/preview_cli/preview_driver.h"

namespace previewcli {
namespace {

// Runs the parsers against tables of input and expected output, and tests the server with a real
// HTTP client over loopback. The fixture writes a 300000-byte file, serves it under one fixed id
// and keeps the same bytes in memory to compare bodies with. Each server test has its own fixture
// and so its own server, which lets the totals be checked as absolute numbers. Counters are read
// only after WaitIdle has succeeded, because a client holding its full answer does not show that
// the server has finished with the request.
TEST(PreviewCliTime, ParsesEveryWrittenForm) {
  // Fractions of a millisecond are cut off, not rounded: 4000.9ms gives 4000 and 0.0014s, which is
  // 1.4 ms, gives 1. The leading field of a colon form may exceed 59 (90:00 is 5400 s), but a
  // later one may not (1:60). 604800 s is the largest accepted value, and nullopt marks text that
  // must be refused.
  const struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"12.5s", 12500},
      {"12.5", 12500},
      {"0", 0},
      {"4000ms", 4000},
      {"4000.9ms", 4000},
      {"1:02", 62000},
      {"1:02.25", 62250},
      {"1:02:03.5", 3723500},
      {"0.0014s", 1},
      {"90:00", 5400000},
      {"1:60", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"-1s", std::nullopt},
      {"1.2.3", std::nullopt},
      {"12 s", std::nullopt},
      {"1:02s", std::nullopt},
      {"604800s", 604800000},
      {"604800.001s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTimeMs(c.text), c.ms) << "'" << c.text << "'";
  }
  // The hours field appears only when needed, and the fields after the first are padded to two
  // digits.
  EXPECT_EQ(FormatTimeMs(62500), "1:02.500");
  EXPECT_EQ(FormatTimeMs(3723000), "1:02:03.000");
}

TEST(PreviewCliOptions, RejectsContradictionsAndKeepsOrder) {
  const CliOptions options = ParseCliOptions({"v.mkv", "-t", "3s", "--time=1:00", "-o", "x"});
  // Both spellings of the time option feed one list in command-line order: 3s gives 3000 and 1:00
  // gives 60000.
  EXPECT_EQ(options.times_ms, (std::vector<int64_t>{3000, 60000}));
  EXPECT_EQ(options.out_dir, "x");
  // An entirely empty command line is valid, whereas a time without a file, the last entry of the
  // table below, is an error.
  EXPECT_TRUE(ParseCliOptions({}).embedded_default);
  const std::vector<std::vector<std::string>> bad = {
      {"v.mkv", "-t", "3s", "-n", "2"},
      {"v.mkv", "--protocol", "1", "--lease"},
      {"v.mkv", "--protocol", "3"},
      {"v.mkv", "-n", "0"},
      {"v.mkv", "w.mkv"},
      {"v.mkv", "--bogus"},
      {"v.mkv", "-t"},
      {"-t", "3s"},
  };
  for (const auto& args : bad) {
    // The last argument labels a failure, so no entry of the table may be an empty list.
    EXPECT_THROW(ParseCliOptions(args), std::invalid_argument) << args.back();
  }
}

TEST(PreviewCliMedia, SniffsContainerFromFirstBytes) {
  EXPECT_EQ(SniffContainer(std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81", 8)), "matroska");
  // The length is passed explicitly because the leading zero bytes would otherwise end the string
  // at once. The literal is split since a hex escape takes in every hex digit that follows, and
  // the f of ftyp is one.
  EXPECT_EQ(SniffContainer(std::string("\0\0\0\x20"
                                       "ftypisom",
                                       12)),
            "mov");
  EXPECT_EQ(SniffContainer(std::string("\0\0\0\x08"
                                       "wide",
                                       8)),
            "mov");
  EXPECT_EQ(SniffContainer("hello world\n"), "");
  // The first three bytes of the signature accepted above are not enough for a match.
  EXPECT_EQ(SniffContainer(std::string("\x1a\x45\xdf", 3)), "");
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a file.
    path_ = std::filesystem::temp_directory_path() /
            ("preview_cli_server_" + std::to_string(::getpid()) + ".bin");
    // The arithmetic has to be unsigned: the last product, 299999 * 7919 = 2375692081, is beyond a
    // signed 32-bit int but still fits 32 unsigned bits without wrapping.
    for (uint32_t i = 0; i < 300000; ++i) content_ += static_cast<char>((i * 7919u) >> 3);
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before Serve sees the path.
    std::ofstream(path_, std::ios::binary) << content_;
    server_.Serve(kId, path_.string());
  }
  void TearDown() override { std::filesystem::remove(path_); }

  httplib::Result Get(const std::string& path, const std::string& range) {
    httplib::Client client("127.0.0.1", server_.port());
    httplib::Headers headers;
    // An empty range sends no header at all, which is how the tests ask for the whole file with
    // status 200.
    if (!range.empty()) headers.emplace("Range", range);
    return client.Get(path.c_str(), headers);
  }

  static constexpr const char* kId = "0123456789abcdef0123456789abcdef";
  std::filesystem::path path_;
  std::string content_;
  FileServer server_;
};

TEST_F(FileServerTest, AnswersExactRangesAndCountsWhatItSent) {
  const std::string path = std::string("/") + kId;
  const struct {
    std::string range;
    int status;
    // The slice of content_ the body must equal. Range ends are inclusive, so 0-99 is 100 bytes,
    // and -5 means the last five, starting at 300000 - 5 = 299995.
    size_t first, count;
  } cases[] = {
      {"bytes=0-99", 206, 0, 100},
      {"bytes=1000-200999", 206, 1000, 200000},  // several provider chunks
      {"bytes=299990-", 206, 299990, 10},
      {"bytes=299990-400000", 206, 299990, 10},  // end clamped to the file
      {"bytes=-5", 206, 299995, 5},
      {"", 200, 0, 300000},
  };
  int64_t expected_bytes = 0;
  for (const auto& c : cases) {
    auto result = Get(path, c.range);
    ASSERT_TRUE(result) << c.range;
    EXPECT_EQ(result->status, c.status) << c.range;
    EXPECT_EQ(result->body, content_.substr(c.first, c.count)) << c.range;
    // Adds up to 100 + 200000 + 10 + 10 + 5 + 300000 = 500125 over the six requests.
    expected_bytes += static_cast<int64_t>(c.count);
  }
  ASSERT_TRUE(server_.WaitIdle(std::chrono::seconds(2)));
  const ServedTotals totals = server_.Totals();
  EXPECT_EQ(totals.requests, 6);
  EXPECT_EQ(totals.bytes_sent, expected_bytes);
}

TEST_F(FileServerTest, RefusesWhatItCannotServeWithoutBody) {
  std::vector<ServedRequest> seen;
  std::mutex mutex;
  // The observer is set before the first request so that none is missed, and it locks because it
  // can run on a different thread from the test body.
  server_.SetRequestObserver([&](const ServedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(request);
  });
  const std::string path = std::string("/") + kId;
  // The last valid offset is 299999, so a range starting at 300000 gets 416. A list of several
  // ranges gets the same status, even though both of its parts lie inside the file.
  const struct {
    std::string path, range;
    int status;
  } cases[] = {
      {path, "bytes=300000-", 416},
      {path, "bytes=0-1,5-9", 416},
      {"/ffffffffffffffffffffffffffffffff", "", 404},
  };
  for (const auto& c : cases) {
    auto result = Get(c.path, c.range);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.range;
    // A 404 may carry a body, yet the zero total checked below means that such a body must not
    // count as bytes sent.
    EXPECT_TRUE(result->body.empty() || c.status == 404) << c.range;
  }
  ASSERT_TRUE(server_.WaitIdle(std::chrono::seconds(2)));
  EXPECT_EQ(server_.Totals().bytes_sent, 0);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].range, "bytes=300000-");
  EXPECT_EQ(seen[0].status, 416);
  EXPECT_LE(seen[0].started_ns, seen[0].finished_ns);
}

// A client that hangs up early: only what went into the socket is counted, not
// the length of the range (loopback socket buffers hold far less than 64 MiB).
TEST_F(FileServerTest, CountsOnlyBytesWrittenWhenTheClientHangsUp) {
  const auto big = std::filesystem::path(path_.string() + ".big");
  constexpr int64_t kBigBytes = 64 << 20;
  { std::ofstream(big, std::ios::binary).flush(); }
  // Gives the file its full length without the test writing 64 MiB itself. resize_file needs an
  // existing file, hence the empty one created just before.
  std::filesystem::resize_file(big, kBigBytes);
  // Serving the same id again replaces the small file from SetUp.
  server_.Serve(kId, big.string());
  {
    httplib::Client client("127.0.0.1", server_.port());
    size_t received = 0;
    auto result =
        client.Get((std::string("/") + kId).c_str(), httplib::Headers{{"Range", "bytes=0-"}},
                   [&](const char*, size_t length) {
                     received += length;
                     // Returning false makes the client abort the transfer, which is why the
                     // result below must be false.
                     return received < 1000;  // hang up after the first piece
                   });
    EXPECT_FALSE(result);
  }
  const bool idle = server_.WaitIdle(std::chrono::seconds(10));
  // The file is removed before the assertion, because a failing ASSERT leaves the function and
  // would skip the removal.
  std::filesystem::remove(big);
  ASSERT_TRUE(idle);
  const ServedTotals totals = server_.Totals();
  EXPECT_EQ(totals.requests, 1);
  EXPECT_GT(totals.bytes_sent, 0);
  EXPECT_LT(totals.bytes_sent, kBigBytes / 2);
}

}  // namespace
}  // namespace previewcli
