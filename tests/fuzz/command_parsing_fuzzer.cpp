// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzz target: the command parsing helpers and FitPreviewSize, each checked
// against what its contract promises. The first 12 bytes, when present, are
// three little-endian 32-bit numbers (width, height, SAR numerator); the next 4
// the SAR denominator; the whole input is also the text for the parsing helpers
// (with the first 8 bytes as the number bound).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pipeline/command_parsing.h"
#include "pipeline/preview_image.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "command_parsing_fuzzer: %s\n", what);
  std::abort();
}

int32_t Int32At(const uint8_t* data, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, data + offset, sizeof value);
  return static_cast<int32_t>(value);
}

void CheckSplit(std::string_view text) {
  const std::vector<std::string> parts = preview::SplitComponents(text);
  size_t slashes = 0;
  for (const char c : text) slashes += c == '/';
  if (parts.size() != slashes + 1) Fail("SplitComponents: count is not slashes + 1");
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find('/') != std::string::npos) Fail("SplitComponents: a part holds a slash");
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  if (joined != text) Fail("SplitComponents: parts do not join back into the text");
}

void CheckToken(std::string_view text) {
  bool expected = text.size() == 32;
  for (const char c : text) expected = expected && std::strchr("0123456789abcdef", c) && c != 0;
  if (preview::IsToken32(text) != expected) Fail("IsToken32 disagrees with its definition");
}

void CheckNumber(std::string_view text, int64_t bound) {
  bool digits = !text.empty() && text.size() <= 12;
  int64_t expected = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) expected = expected * 10 + (c - '0');
  }
  const bool ok = digits && expected <= bound;
  int64_t value = -7;
  if (preview::ParseBoundedNumber(text, bound, &value) != ok) Fail("ParseBoundedNumber: verdict");
  if (ok ? value != expected : value != -7) Fail("ParseBoundedNumber: value");
}

void CheckLoopbackUrl(int64_t port, std::string_view resource) {
  const std::string url = preview::LoopbackUrl(port, resource);
  const std::string expected =
      "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(resource);
  if (url != expected) Fail("LoopbackUrl: not the loopback URL of the port and resource");
}

void CheckFit(int32_t width, int32_t height, AVRational sar) {
  int32_t out_w = -1;
  int32_t out_h = -1;
  if (!preview::FitPreviewSize(width, height, sar, &out_w, &out_h)) {
    if (out_w != -1 || out_h != -1) Fail("FitPreviewSize: wrote a size and refused");
    return;
  }
  if (width < 1 || height < 1) Fail("FitPreviewSize: accepted a side below 1");
  if (out_w < 2 || out_h < 2 || out_w > 384 || out_h > 216) Fail("FitPreviewSize: outside box");
  if (out_w > width || out_h > height) Fail("FitPreviewSize: enlarged");
  double aspect = static_cast<double>(width) / height;
  if (sar.num >= 1 && sar.den >= 1) aspect *= static_cast<double>(sar.num) / sar.den;
  // Each side is cut down by less than one pixel from the aspect-true size.
  const double ideal_w = aspect * out_h;
  if (out_w > ideal_w + 1e-6 * ideal_w + 1e-9 || out_w <= ideal_w - 1.0 - 1e-6 * ideal_w) {
    Fail("FitPreviewSize: width does not follow the display aspect");
  }
  // The result is as large as the box and the frame allow: one more row would
  // not fit (or would need a wider picture than allowed).
  const double box_w = width < 384 ? width : 384;
  const double box_h = height < 216 ? height : 216;
  if (out_h + 1 <= box_h && aspect * (out_h + 1) <= box_w * (1 - 1e-9)) {
    Fail("FitPreviewSize: smaller than the box allows");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSplit(text);
  CheckToken(text);
  int64_t bound = 999999999999;
  std::string_view number_text = text;
  if (size >= 8) {
    uint64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    bound = static_cast<int64_t>(raw % 1000000000000ull);
    number_text = text.substr(8);
  }
  CheckNumber(number_text, bound);
  CheckNumber(text, 65535);
  CheckLoopbackUrl(static_cast<int64_t>(size) * 977 % 65536, text);
  if (size >= 16) {
    CheckFit(Int32At(data, 0), Int32At(data, 4), AVRational{Int32At(data, 8), Int32At(data, 12)});
  }
  return 0;
}
