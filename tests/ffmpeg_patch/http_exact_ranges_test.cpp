// SPDX-License-Identifier: GPL-2.0-or-later
// Our http protocol's exact_ranges option as protocol 1 uses it (one context
// reading on through the resource, seeking, asking 32 KiB at a time) and as
// the session reader uses it (one exact range per request): the forms of
// Content-Range a server may rightly send are taken, with the right bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "pipeline/loopback_http.h"
#include "session_engine/ranged_reader.h"
#include "tests/support/media_server.h"

namespace preview {
namespace {

using testsupport::Fault;

constexpr const char* kResource = "/00112233445566778899aabbccddeeff";
constexpr int64_t kSize = 300000;

std::string MakeContent(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  uint32_t state = 777;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct FormCase {
  const char* name;
  Fault::Kind kind;
};

void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.name;
}

class ContentRangeForm : public ::testing::TestWithParam<FormCase> {
 protected:
  ContentRangeForm() : content_(MakeContent(kSize)) {
    server_.ServeBytes(kResource, content_);
    server_.SetFault(Fault{GetParam().kind, 0, 0});
  }

  // Reads up to n bytes at the context's position, as many reads as it takes.
  static std::string ReadUpTo(AVIOContext* io, int n) {
    std::string out(static_cast<size_t>(n), '\0');
    int done = 0;
    while (done < n) {
      const int got = avio_read(io, reinterpret_cast<unsigned char*>(out.data()) + done, n - done);
      if (got <= 0) break;
      done += got;
    }
    out.resize(static_cast<size_t>(done));
    return out;
  }

  std::string content_;
  testsupport::MediaServer server_;
};

// Protocol 1's way: read the start, seek far ahead, read there, then read
// through the end of the resource.
TEST_P(ContentRangeForm, Protocol1ReadsTheRightBytesAfterASeekAndUpToTheEnd) {
  AVDictionary* options = nullptr;
  AddLoopbackHttpOptions(&options);
  av_dict_set(&options, "request_size", "32768", 0);
  av_dict_set(&options, "short_seek_size", "32768", 0);
  AVIOContext* io = nullptr;
  const int opened =
      avio_open2(&io, server_.Url(kResource).c_str(), AVIO_FLAG_READ, nullptr, &options);
  av_dict_free(&options);
  ASSERT_GE(opened, 0);

  EXPECT_EQ(ReadUpTo(io, 4096), content_.substr(0, 4096));
  ASSERT_EQ(avio_seek(io, 90000, SEEK_SET), 90000);
  EXPECT_EQ(ReadUpTo(io, 8105), content_.substr(90000, 8105));
  ASSERT_EQ(avio_seek(io, kSize - 50000, SEEK_SET), kSize - 50000);
  EXPECT_EQ(ReadUpTo(io, 60000), content_.substr(kSize - 50000)) << "the end, then no more";
  EXPECT_TRUE(avio_feof(io));
  avio_closep(&io);
  std::printf("%s: %d requests\n", GetParam().name, server_.RequestCount());
}

// The session reader's way: one exact range per request.
TEST_P(ContentRangeForm, SessionReaderReadsTheRightBytes) {
  std::atomic<bool> cancel{false};
  RunControl control{cancel, SteadyNowNs() + 60'000'000'000};
  RunStats stats;
  RangedReader reader;
  reader.control = &control;
  reader.url = server_.Url(kResource);
  reader.size = kSize;
  reader.stats = &stats;
  std::string buffer(32768, '\0');
  for (const int64_t position : {int64_t{90000}, kSize - 1000}) {
    reader.position = position;
    const int expected = static_cast<int>(std::min<int64_t>(32768, kSize - position));
    ASSERT_EQ(RangedReader::Read(&reader, reinterpret_cast<uint8_t*>(buffer.data()), 32768),
              expected)
        << position;
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(expected)),
              content_.substr(static_cast<size_t>(position), static_cast<size_t>(expected)));
  }
  EXPECT_STREQ(stats.failure, failure::kNone);
  EXPECT_EQ(stats.io_reads, 2);
  EXPECT_EQ(server_.RequestCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Forms, ContentRangeForm,
                         ::testing::Values(FormCase{"Plain", Fault::kNone},
                                           FormCase{"CapitalUnit", Fault::kCapitalUnit},
                                           FormCase{"UnknownTotal", Fault::kUnknownTotal}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace preview
