// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/ranged_reader.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "tests/support/media_server.h"
#include "tests/support/refusing_port.h"

namespace preview {
namespace {

using testsupport::Fault;
using testsupport::MediaServer;
using Range = std::pair<int64_t, int64_t>;

// Serves as the path the content is registered under, as the end of the URLs built here and as the
// value the logged request path is compared with.
constexpr const char* kResource = "/0123456789abcdef0123456789abcdef";
// 1,048,576 bytes. That is more than the largest single read of 262,144, so a read can be cut by
// that limit with plenty of data left, and less than the per-run byte limit, so the limit tests
// preset the counters instead of reading that far.
constexpr int64_t kSize = 1 << 20;
constexpr int64_t kLongStallMs = 20000;  // well past the five-second network timeout

// Builds the same pseudo-random bytes on each call. Neighbouring ranges differ, so a read from the
// wrong offset shows up as a content mismatch, which constant filler would hide.
std::string MakeContent(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    // Unsigned 32-bit arithmetic wraps modulo 2^32, so the overflow here is well defined and part
    // of the generator.
    state = state * 1664525u + 1013904223u;
    // Takes the top eight bits, since the low bits of such a generator repeat after short periods;
    // the lowest byte would cycle within 256 steps.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A reader over the served resource, inside a run: deadline a minute away,
// stats pointing at stats_.
class RangedReaderTest : public ::testing::Test {
 protected:
  RangedReaderTest() : content_(MakeContent(kSize)) {
    server_.ServeBytes(kResource, content_);
    reader_ = MakeReader(server_.Url(kResource), kSize);
  }

  // The reader gets plain pointers to control_ and stats_ of the fixture, so a test can change the
  // deadline, the cancel flag or the counters after this call and the reader sees it. The position
  // is not set here; tests rely on a new reader starting at 0.
  std::unique_ptr<RangedReader> MakeReader(const std::string& url, int64_t size) {
    auto reader = std::make_unique<RangedReader>();
    reader->control = &control_;
    reader->url = url;
    reader->size = size;
    reader->stats = &stats_;
    return reader;
  }

  RangedReader& reader() { return *reader_; }

  // Calls the static callback directly with the reader as its opaque pointer, the way an I/O
  // context would. The capacity is passed on unchanged, also when it is zero or negative.
  int Read(int capacity) {
    // At least one byte is allocated, so data() points to real storage for capacities such as 0 or
    // -5; cast to size_t, -5 would ask for an enormous buffer. Zeroing also removes what the
    // previous read left.
    buffer_.assign(static_cast<size_t>(std::max(capacity, 1)), 0);
    return RangedReader::Read(reader_.get(), buffer_.data(), capacity);
  }

  // Bytes [position, position + n) of the resource.
  std::string Expected(int64_t position, int64_t n) const {
    return content_.substr(static_cast<size_t>(position), static_cast<size_t>(n));
  }
  // Sees only the latest Read, because the buffer is refilled each time. n must not exceed that
  // read's capacity.
  std::string Received(int n) const {
    return std::string(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(n));
  }

  // Declared before control_, which is initialised from it, and before the reader, which is
  // therefore destroyed while flag, control and stats still exist.
  std::atomic<bool> cancel_{false};
  // The deadline is an absolute steady-clock time in nanoseconds; 60'000'000'000 is one minute
  // from the fixture's construction.
  RunControl control_{cancel_, SteadyNowNs() + 60'000'000'000};
  RunStats stats_;
  std::string content_;
  MediaServer server_;
  std::unique_ptr<RangedReader> reader_;
  std::vector<uint8_t> buffer_;
};

// ---------------------------------------------------------------------------
// Successful reads: amount, bytes, one exact GET each.

struct ReadCase {
  const char* name;
  int64_t position;
  // Size of the buffer offered, which may exceed what a single read is allowed to deliver.
  int capacity;
  int expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class RangedReaderReadTest : public RangedReaderTest,
                             public ::testing::WithParamInterface<ReadCase> {};

// Ties the three views of a read together: the returned count, the reader's position and counters,
// and the server's log must agree on the same number of bytes.
TEST_P(RangedReaderReadTest, DeliversExactRangeWithOneRequest) {
  const ReadCase& c = GetParam();
  reader().position = c.position;

  ASSERT_EQ(Read(c.capacity), c.expected);

  EXPECT_EQ(Received(c.expected), Expected(c.position, c.expected));
  EXPECT_EQ(reader().position, c.position + c.expected);
  EXPECT_EQ(stats_.io_reads, 1);
  EXPECT_EQ(stats_.io_bytes, c.expected);
  EXPECT_GT(stats_.io_us, 0);
  EXPECT_STREQ(stats_.failure, failure::kNone);
  const auto log = server_.Log();
  // Must be an ASSERT: the lines below index log[0], which does not exist if no request was made.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, kResource);
  // The last byte of an HTTP range is inclusive, hence the -1. For clamped_to_size the position is
  // 1048566 and 10 bytes are expected, so the range is 1048566 to 1048575.
  EXPECT_EQ(log[0].range, Range(c.position, c.position + c.expected - 1));
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].bytes_sent, c.expected);
}

// The smallest of capacity, bytes left and 262144 decides the amount. From position 1000 there are
// 1,047,576 bytes left and 400000 are asked for, so 262144 is the bound that applies.
INSTANTIATE_TEST_SUITE_P(Amounts, RangedReaderReadTest,
                         ::testing::Values(ReadCase{"buffer_sized_at_start", 0, 32768, 32768},
                                           ReadCase{"clamped_to_size", kSize - 10, 100000, 10},
                                           ReadCase{"clamped_to_largest_read", 1000, 400000,
                                                    262144},
                                           ReadCase{"largest_read_exactly", 5, 262144, 262144},
                                           ReadCase{"last_byte", kSize - 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second read is not given a position: it continues at 32768 because the first one advanced
// it. Received then covers only the second read, so it is compared with the content from 32768 on.
TEST_F(RangedReaderTest, EveryReadIsItsOwnRequestOnItsOwnConnection) {
  ASSERT_EQ(Read(32768), 32768);
  ASSERT_EQ(Read(32768), 32768);
  EXPECT_EQ(Received(32768), Expected(32768, 32768));

  EXPECT_EQ(stats_.io_reads, 2);
  EXPECT_EQ(stats_.io_bytes, 65536);
  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, Range(0, 32767));
  EXPECT_EQ(log[1].range, Range(32768, 65535));
  EXPECT_NE(log[0].connection_id, log[1].connection_id);
}

// End of file is decided from position and size alone, so it costs no request, is not counted as a
// read and does not set a failure.
TEST_F(RangedReaderTest, ReadAtSizeIsEndOfFileWithoutRequest) {
  reader().position = kSize;
  EXPECT_EQ(Read(32768), AVERROR_EOF);

  // The same after a seek to the end.
  reader().position = 0;
  // The position was put back to 0 just before, so the end of file that follows comes from this
  // seek and not from the earlier assignment.
  EXPECT_EQ(RangedReader::Seek(&reader(), 0, SEEK_END), kSize);
  EXPECT_EQ(Read(32768), AVERROR_EOF);

  EXPECT_EQ(reader().position, kSize);
  EXPECT_EQ(stats_.io_reads, 0);
  EXPECT_EQ(stats_.io_bytes, 0);
  EXPECT_STREQ(stats_.failure, failure::kNone);
  EXPECT_EQ(server_.RequestCount(), 0);
}

// ---------------------------------------------------------------------------
// Reads refused before any request: empty capacity and the per-run limits.

struct RefusalCase {
  const char* name;
  // Counters are preset to these values, which puts a run next to a limit without making hundreds
  // of requests first.
  int64_t io_reads_before;
  int64_t io_bytes_before;
  int capacity;
  int expected;  // bytes, or an error code
  const char* failure;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class RangedReaderLimitTest : public RangedReaderTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

// A read that would cross a limit is turned down whole rather than shortened to fit, and leaves
// position and counters as they were.
TEST_P(RangedReaderLimitTest, RefusesWholeOrReadsInFull) {
  const RefusalCase& c = GetParam();
  stats_.io_reads = c.io_reads_before;
  stats_.io_bytes = c.io_bytes_before;
  reader().position = 4096;

  ASSERT_EQ(Read(c.capacity), c.expected);

  EXPECT_STREQ(stats_.failure, c.failure);
  // FFmpeg error codes are negative, so a positive expectation means that bytes, and therefore a
  // request, are due.
  const bool requested = c.expected > 0;
  EXPECT_EQ(server_.RequestCount(), requested ? 1 : 0);
  EXPECT_EQ(stats_.io_reads, c.io_reads_before + (requested ? 1 : 0));
  EXPECT_EQ(stats_.io_bytes, c.io_bytes_before + (requested ? c.expected : 0));
  EXPECT_EQ(reader().position, 4096 + (requested ? c.expected : 0));
}

// Bytes one run may read: 32 reads of the largest size, 32 * 262144.
constexpr int64_t kByteLimit = 8388608;

// With 8388008 bytes already counted, 600 remain: a read of 600 passes, and 601 is refused
// although 600 of them would fit. For requests, 511 counted ones leave room for the 512th, and 512
// leave none.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangedReaderLimitTest,
    ::testing::Values(
        RefusalCase{"zero_capacity", 0, 0, 0, AVERROR(EIO), failure::kRange},
        RefusalCase{"negative_capacity", 0, 0, -5, AVERROR(EIO), failure::kRange},
        RefusalCase{"request_512_is_made", 511, 0, 32768, 32768, failure::kNone},
        RefusalCase{"request_513_is_refused", 512, 0, 32768, AVERROR(EIO), failure::kReadLimit},
        RefusalCase{"byte_limit_refuses_whole_read", 0, kByteLimit - 600, 32768, AVERROR(EIO),
                    failure::kReadLimit},
        RefusalCase{"byte_limit_one_byte_over", 0, kByteLimit - 600, 601, AVERROR(EIO),
                    failure::kReadLimit},
        RefusalCase{"byte_limit_exact_fit", 0, kByteLimit - 600, 600, 600, failure::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// Reaches the limit through real reads, which shows that the reader itself keeps the count. At 16
// bytes each they add up to 8192, far from the byte limit, so only the number of requests can
// cause the refusal.
TEST_F(RangedReaderTest, MakesTheFiveHundredTwelfthRequestAndRefusesTheNext) {
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(Read(16), 16) << "request " << i + 1;
  }
  EXPECT_EQ(stats_.io_reads, 512);
  EXPECT_EQ(Read(16), AVERROR(EIO));
  EXPECT_STREQ(stats_.failure, failure::kReadLimit);
  EXPECT_EQ(stats_.io_reads, 512);
  EXPECT_EQ(stats_.io_bytes, 512 * 16);
  EXPECT_EQ(reader().position, 512 * 16);
  EXPECT_EQ(server_.RequestCount(), 512);
}

// ---------------------------------------------------------------------------
// Requests that fail: the read fails with "range", counts what arrived and
// leaves the position alone.

struct FailureCase {
  const char* name;
  Fault fault;
  // May exceed the real resource, which makes the reader ask for bytes the server does not have.
  int64_t declared_size;  // the size the start command claimed
  int64_t position;
  // Compared with both the reader's counter and the server's total of bytes sent, so the two must
  // match exactly.
  int64_t expected_io_bytes;
  int server_requests;  // 0: the url names a port where nothing listens
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class RangedReaderFailureTest : public RangedReaderTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RangedReaderFailureTest, FailsWithRange) {
  const FailureCase& c = GetParam();
  // Created for each case, but only used where server_requests is 0.
  const testsupport::RefusingPort refusing;
  const std::string url = c.server_requests == 0
                              ? "http://127.0.0.1:" + std::to_string(refusing.port()) + kResource
                              : server_.Url(kResource);
  // Replaces the fixture's reader, as URL and declared size vary by case. The new one shares the
  // same control_ and stats_.
  reader_ = MakeReader(url, c.declared_size);
  server_.SetFault(c.fault);
  reader().position = c.position;

  // A partial body is still an error and its count is not returned. In short_body 32668 bytes
  // arrive and are counted, yet the caller gets EIO and the position stays at 4096.
  EXPECT_EQ(Read(32768), AVERROR(EIO));

  EXPECT_STREQ(stats_.failure, failure::kRange);
  EXPECT_EQ(reader().position, c.position);
  EXPECT_EQ(stats_.io_reads, 1);
  EXPECT_EQ(stats_.io_bytes, c.expected_io_bytes);
  EXPECT_GT(stats_.io_us, 0);
  EXPECT_EQ(server_.RequestCount(), c.server_requests);
  EXPECT_EQ(server_.TotalBytesSent(), c.expected_io_bytes) << "counts exactly what arrived";
}

// In resource_shorter_than_declared the read starts 100 bytes before the real end, while 1100
// bytes are left by the declared size; 100 arrive and the read fails. In range_past_resource_end
// it starts exactly at the real end, so nothing arrives.
INSTANTIATE_TEST_SUITE_P(
    Faults, RangedReaderFailureTest,
    ::testing::Values(
        FailureCase{"short_body", Fault{Fault::kShortBody, 100, 0}, kSize, 4096, 32768 - 100, 1},
        FailureCase{"empty_body", Fault{Fault::kShortBody, 32768, 0}, kSize, 4096, 0, 1},
        FailureCase{"closed_without_answer", Fault{Fault::kCloseEarly, 0, 0}, kSize, 4096, 0, 1},
        FailureCase{"not_found", Fault{Fault::kErrorStatus, 404, 0}, kSize, 4096, 0, 1},
        FailureCase{"server_error", Fault{Fault::kErrorStatus, 503, 0}, kSize, 4096, 0, 1},
        // The start command claimed more bytes than the server has: the shorter
        // 206 answer ends the file, and nothing more is asked for.
        FailureCase{"resource_shorter_than_declared", Fault{}, kSize + 1000, kSize - 100, 100, 1},
        FailureCase{"range_past_resource_end", Fault{}, kSize + 1000, kSize, 0, 1},
        FailureCase{"refused_connection", Fault{}, kSize, 4096, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Both reads are refused before a request. The first is stopped by the preset request count; with
// that reset to 0, the empty capacity is what fails the second, and its reason replaces the first.
TEST_F(RangedReaderTest, LaterFailureOverwritesEarlierOne) {
  stats_.io_reads = 512;
  ASSERT_EQ(Read(32768), AVERROR(EIO));
  EXPECT_STREQ(stats_.failure, failure::kReadLimit);
  stats_.io_reads = 0;
  ASSERT_EQ(Read(0), AVERROR(EIO));
  EXPECT_STREQ(stats_.failure, failure::kRange);
}

// ---------------------------------------------------------------------------
// Stops: a cancel or a passed deadline ends a stalled request promptly with
// AVERROR_EXIT and leaves failure alone.

enum class StopBy { kCancel, kDeadline };

struct StopCase {
  const char* name;
  Fault::Kind stall;
  StopBy stop_by;
};
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class RangedReaderStopTest : public RangedReaderTest,
                             public ::testing::WithParamInterface<StopCase> {};

// A cancel has to come from a second thread, because Read blocks this one. A deadline needs no
// helper and is set before the read begins.
TEST_P(RangedReaderStopTest, StalledRequestEndsPromptly) {
  const StopCase& c = GetParam();
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  server_.SetFault(Fault{c.stall, kLongStallMs, 0});
  reader().position = 4096;

  // Written by the stopper thread in the cancel cases and read here only after join, which orders
  // the two accesses without a lock.
  steady_clock::time_point stop_time;
  std::thread stopper;
  if (c.stop_by == StopBy::kCancel) {
    stopper = std::thread([&] {
      // Cancelled once the answer is in its stall.
      EXPECT_TRUE(server_.WaitForStalls(1, 20000));
      // Taken before the flag is set, so the measured delay covers the reader's whole reaction.
      stop_time = steady_clock::now();
      cancel_.store(true, std::memory_order_release);
    });
  } else {
    // Long enough for the first 32 KiB of a mid-body stall to arrive and be read
    // before the deadline, also on an emulated or loaded machine.
    control_.deadline = SteadyNowNs() + 1'500'000'000;
    // The same 1.5 seconds as the deadline above, expressed as a steady_clock time point for the
    // comparison below.
    stop_time = steady_clock::now() + milliseconds(1500);
  }
  // Asks for more than the 32768 bytes sent before a mid-body stall, so the read cannot finish
  // before the stop.
  const int result = Read(65536);
  // Taken before the join, so the time to wind up the helper thread is not counted.
  const auto returned = steady_clock::now();
  // Only the cancel cases start a thread. Destroying one that is still joinable would end the
  // process, so no fatal assertion may return from the test before this point.
  if (stopper.joinable()) stopper.join();

  EXPECT_EQ(result, AVERROR_EXIT);
  EXPECT_STREQ(stats_.failure, failure::kNone);
  // Holds in the mid-body cases too, where bytes had already arrived: a stopped read does not move
  // the position.
  EXPECT_EQ(reader().position, 4096);
  EXPECT_EQ(stats_.io_reads, 1);
  // Far below the five-second network timeout: the stop, not the timeout, ended it.
  EXPECT_LT(returned - stop_time, milliseconds(2500));
  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 1u);
  if (c.stop_by == StopBy::kDeadline) {
    // With a deadline there is time to take in what was sent before the stall, so the counts must
    // be equal.
    EXPECT_EQ(stats_.io_bytes, log[0].bytes_sent) << "counts the bytes that did arrive";
  } else {
    // A cancel right at the stall may come before the reader took what arrived.
    EXPECT_LE(stats_.io_bytes, log[0].bytes_sent);
  }
  if (c.stall == Fault::kStallMidBody) {
    EXPECT_EQ(log[0].bytes_sent, 32768);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, RangedReaderStopTest,
    ::testing::Values(
        StopCase{"cancel_before_headers", Fault::kStallBeforeHeaders, StopBy::kCancel},
        StopCase{"cancel_mid_body", Fault::kStallMidBody, StopBy::kCancel},
        StopCase{"deadline_before_headers", Fault::kStallBeforeHeaders, StopBy::kDeadline},
        StopCase{"deadline_mid_body", Fault::kStallMidBody, StopBy::kDeadline}),
    [](const auto& info) { return std::string(info.param.name); });

// The stop is checked before the request, so neither a counter nor the server sees the read.
TEST_F(RangedReaderTest, StoppedRunReadsNothing) {
  for (StopBy stop_by : {StopBy::kCancel, StopBy::kDeadline}) {
    // Each pass leaves just one reason to stop: the cancel pass puts the deadline a minute ahead,
    // and the deadline pass clears the flag again.
    cancel_.store(stop_by == StopBy::kCancel);
    // A deadline equal to the current time counts as passed by the time Read looks at it.
    control_.deadline =
        stop_by == StopBy::kDeadline ? SteadyNowNs() : SteadyNowNs() + 60'000'000'000;
    stats_.failure = failure::kNone;
    EXPECT_EQ(Read(32768), AVERROR_EXIT);
    EXPECT_STREQ(stats_.failure, failure::kNone);
  }
  EXPECT_EQ(reader().position, 0);
  EXPECT_EQ(stats_.io_reads, 0);
  EXPECT_EQ(server_.RequestCount(), 0);
}

TEST_F(RangedReaderTest, ReadAfterRunEndedChangesNothing) {
  ASSERT_EQ(Read(32768), 32768);
  // A copy, so the second read can be checked for leaving even the elapsed time untouched.
  const RunStats after_run = stats_;
  // A null stats pointer marks the run as over. The reader must test for it before counting
  // anything, since the callback can still be called with it.
  reader().stats = nullptr;

  EXPECT_EQ(Read(32768), AVERROR_EXIT);

  EXPECT_EQ(reader().position, 32768);
  EXPECT_EQ(server_.RequestCount(), 1);
  EXPECT_EQ(stats_.io_reads, after_run.io_reads);
  EXPECT_EQ(stats_.io_bytes, after_run.io_bytes);
  EXPECT_EQ(stats_.io_us, after_run.io_us);
  EXPECT_STREQ(stats_.failure, after_run.failure);
}

// ---------------------------------------------------------------------------
// Seeks: only arithmetic on the position, never a request.

struct SeekCase {
  const char* name;
  int64_t offset;
  // May carry AVSEEK_FORCE on top of the base value, or be AVSEEK_SIZE, which asks for the size
  // instead of moving.
  int whence;
  int64_t expected;           // result
  int64_t expected_position;  // position afterwards
};
void PrintTo(const SeekCase& c, std::ostream* os) {
  *os << c.name;
}

class RangedReaderSeekTest : public RangedReaderTest,
                             public ::testing::WithParamInterface<SeekCase> {};

// Away from both ends and from the targets used below, so a refused seek that moved the position
// anyway would be noticed.
constexpr int64_t kSeekStart = 1000;

// Positions from 0 up to and including the size are valid. A refused seek or a size query leaves
// the position at 1000.
TEST_P(RangedReaderSeekTest, MovesWithinZeroToSize) {
  const SeekCase& c = GetParam();
  reader().position = kSeekStart;
  EXPECT_EQ(RangedReader::Seek(&reader(), c.offset, c.whence), c.expected);
  EXPECT_EQ(reader().position, c.expected_position);
  EXPECT_EQ(server_.RequestCount(), 0);
}

// Kept as int64_t like the result of Seek. It is negative, so it cannot be mistaken for a
// position.
constexpr int64_t kInvalid = AVERROR(EINVAL);

// AVSEEK_FORCE is ignored on the ordinary modes but makes a size query invalid. From 1000,
// cur_forward gives 1000 + 24 = 1024, and cur_past_size would give 1048577, one beyond the size.
// In cur_huge, INT64_MAX + 1000 does not fit in int64_t, so the bounds have to be checked without
// forming that sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangedReaderSeekTest,
    ::testing::Values(
        SeekCase{"size_query", 12345, AVSEEK_SIZE, kSize, kSeekStart},
        SeekCase{"size_query_with_force", 0, AVSEEK_SIZE | AVSEEK_FORCE, kInvalid, kSeekStart},
        SeekCase{"set_start", 0, SEEK_SET, 0, 0},
        SeekCase{"set_size", kSize, SEEK_SET, kSize, kSize},
        SeekCase{"set_past_size", kSize + 1, SEEK_SET, kInvalid, kSeekStart},
        SeekCase{"set_negative", -1, SEEK_SET, kInvalid, kSeekStart},
        SeekCase{"set_with_force", 77, SEEK_SET | AVSEEK_FORCE, 77, 77},
        SeekCase{"cur_forward", 24, SEEK_CUR, 1024, 1024},
        SeekCase{"cur_with_force", 24, SEEK_CUR | AVSEEK_FORCE, 1024, 1024},
        SeekCase{"cur_back_to_start", -kSeekStart, SEEK_CUR, 0, 0},
        SeekCase{"cur_before_start", -kSeekStart - 1, SEEK_CUR, kInvalid, kSeekStart},
        SeekCase{"cur_to_size", kSize - kSeekStart, SEEK_CUR, kSize, kSize},
        SeekCase{"cur_past_size", kSize - kSeekStart + 1, SEEK_CUR, kInvalid, kSeekStart},
        SeekCase{"cur_huge", INT64_MAX, SEEK_CUR, kInvalid, kSeekStart},
        SeekCase{"end_zero", 0, SEEK_END, kSize, kSize},
        SeekCase{"end_back_to_start", -kSize, SEEK_END, 0, 0},
        SeekCase{"end_before_start", -kSize - 1, SEEK_END, kInvalid, kSeekStart},
        SeekCase{"end_past_size", 1, SEEK_END, kInvalid, kSeekStart},
        SeekCase{"end_most_negative", INT64_MIN, SEEK_END, kInvalid, kSeekStart},
        SeekCase{"unknown_whence", 0, 3, kInvalid, kSeekStart},
        SeekCase{"unknown_whence_with_force", 0, 3 | AVSEEK_FORCE, kInvalid, kSeekStart}),
    [](const auto& info) { return std::string(info.param.name); });

// The stop is checked ahead of the seek itself, so even a size query, which moves nothing, returns
// AVERROR_EXIT.
TEST_F(RangedReaderTest, SeekWhileStoppedExits) {
  reader().position = kSeekStart;
  cancel_.store(true);
  EXPECT_EQ(RangedReader::Seek(&reader(), 0, SEEK_SET), AVERROR_EXIT);
  EXPECT_EQ(RangedReader::Seek(&reader(), 0, AVSEEK_SIZE), AVERROR_EXIT);
  // Clears the cancel so that the passed deadline alone has to stop the last seek.
  cancel_.store(false);
  control_.deadline = SteadyNowNs();
  EXPECT_EQ(RangedReader::Seek(&reader(), 0, SEEK_SET), AVERROR_EXIT);
  EXPECT_EQ(reader().position, kSeekStart);
}

// ---------------------------------------------------------------------------
// Installed as the byte source of an I/O context, as the pipeline does it.

TEST_F(RangedReaderTest, ServesAnIoContextUpToTheEnd) {
  constexpr int kBufferSize = RangedReader::kIoBufferSize;
  // The buffer must come from av_malloc, because FFmpeg may free or replace the buffer of an I/O
  // context with its own allocator.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  ASSERT_NE(buffer, nullptr);
  // The 0 makes the context read-only, which is why the write callback is null. The reader is
  // passed as the opaque pointer that both callbacks receive.
  reader().io = avio_alloc_context(buffer, kBufferSize, 0, &reader(), &RangedReader::Read, nullptr,
                                   &RangedReader::Seek);
  ASSERT_NE(reader().io, nullptr);  // freed with its buffer by the reader
  reader().io->seekable = AVIO_SEEKABLE_NORMAL;

  // avio_size asks the seek callback with AVSEEK_SIZE, so the answer comes from the reader's
  // declared size.
  EXPECT_EQ(avio_size(reader().io), kSize);
  const int64_t start = kSize - 50000;
  ASSERT_EQ(avio_seek(reader().io, start, SEEK_SET), start);
  std::vector<uint8_t> out(60000);
  // Only 50000 bytes remain after start, so asking for 60000 returns the shorter count; the
  // reader's AVERROR_EOF becomes the end-of-file flag checked below.
  ASSERT_EQ(avio_read(reader().io, out.data(), 60000), 50000);
  EXPECT_EQ(std::memcmp(out.data(), content_.data() + start, 50000), 0);
  EXPECT_TRUE(avio_feof(reader().io));

  EXPECT_EQ(stats_.io_bytes, 50000);
  // The number of requests is left open, as the I/O context chooses its own read sizes. What must
  // hold for each is the size cap and a complete answer.
  for (const auto& entry : server_.Log()) {
    ASSERT_TRUE(entry.range.has_value());
    // Both ends of the range are inclusive, so its length is last - first + 1.
    EXPECT_LE(entry.range->second - entry.range->first + 1, RangedReader::kMaxReadBytes);
    EXPECT_EQ(entry.bytes_sent, entry.range->second - entry.range->first + 1);
  }
}

}  // namespace
}  // namespace preview
