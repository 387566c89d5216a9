// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "pipeline/command_parsing.h"
#include "pipeline/preview_result.h"

namespace preview {
namespace {

// Each slash adds one part, so the empty text still gives one empty part and "/" gives two. The
// empty last part of "result/abc/" keeps a trailing slash visible to code that checks the number
// of parts.
TEST(SplitComponents, CountsEveryEmptyComponent) {
  const struct {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {""}},
      {"result", {"result"}},
      {"result/abc", {"result", "abc"}},
      {"result/abc/", {"result", "abc", ""}},
      {"/", {"", ""}},
      {"a//b", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitComponents(c.text), c.parts) << c.text;
}

TEST(IsToken32, AcceptsOnlyLowercaseHexOfLength32) {
  EXPECT_TRUE(IsToken32("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsToken32("0123456789abcdef0123456789abcde"));    // 31
  EXPECT_FALSE(IsToken32("0123456789abcdef0123456789abcdef0"));  // 33
  EXPECT_FALSE(IsToken32("0123456789ABCDEF0123456789abcdef"));   // upper case
  EXPECT_FALSE(IsToken32("0123456789abcdeg0123456789abcdef"));   // not hex
  // The explicit length keeps the NUL as the 32nd character. Built from the literal alone, the
  // string would end after 31 characters and be refused for its length, leaving the character
  // check untested.
  EXPECT_FALSE(IsToken32(std::string("0123456789abcdef0123456789abcde\0", 32)));
  EXPECT_FALSE(IsToken32(""));
}

// The limit on digits is separate from the bound on the value: twelve digits that spell 1 pass
// under bound 5, thirteen do not. The bound itself is allowed, so with bound 10 the text "10"
// passes and "11" fails.
TEST(ParseBoundedNumber, DigitsOnlyUpToTwelveAndBound) {
  const struct {
    const char* text;
    int64_t bound;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"0001", 10, true, 1},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"999999999999", 999999999999, true, 999999999999},
      {"000000000001", 5, true, 1},
      {"0000000000001", 5, false, 0},  // 13 digits, small value
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {"-1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"1a", 10, false, 0},
  };
  for (const auto& c : cases) {
    // No row expects -7, so a parser that reports success without storing a number is caught.
    // After a refusal the stored value is left unchecked.
    int64_t value = -7;
    EXPECT_EQ(ParseBoundedNumber(c.text, c.bound, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(PreviewResultForm, SplitsOnlyWellFormedResults) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view reply;
    std::optional<int64_t> shown_ms;
    std::string_view jpeg;
  } cases[] = {
      {"VLP1\n0\n\xff\xd8pic"sv, 0, "\xff\xd8pic"sv},
      {"VLP1\n12345\nX", 12345, "X"},
      {"VLP1\n9223372036854775807\n", INT64_MAX, ""},
      {"VLP1\n9223372036854775808\nX", std::nullopt, ""},  // beyond int64
      {"VLP1\n012\nX", std::nullopt, ""},                  // leading zero
      {"VLP1\n-1\nX", std::nullopt, ""},
      {"VLP1\n+1\nX", std::nullopt, ""},
      {"VLP1\n\nX", std::nullopt, ""},
      {"VLP1\n12a\nX", std::nullopt, ""},
      {"VLP1\n12", std::nullopt, ""},
      {"VLP2\n1\nX", std::nullopt, ""},
      {"failed\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = ParsePreviewResult(c.reply);
    // Stops the test on a mismatch, because the lines below dereference both optionals and rely on
    // them agreeing.
    ASSERT_EQ(parsed.has_value(), c.shown_ms.has_value()) << c.reply;
    if (!parsed) continue;
    EXPECT_EQ(parsed->shown_ms, *c.shown_ms) << c.reply;
    EXPECT_EQ(parsed->jpeg, c.jpeg) << c.reply;
  }
}

TEST(LoopbackUrl, WritesThePortWithoutLeadingZeros) {
  int64_t port = 0;
  // The port goes through the parser as a number, which is where the zero of "08080" is lost.
  ASSERT_TRUE(ParseBoundedNumber("08080", 65535, &port));
  EXPECT_EQ(LoopbackUrl(port, "0123456789abcdef0123456789abcdef"),
            "http://127.0.0.1:8080/0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace preview
