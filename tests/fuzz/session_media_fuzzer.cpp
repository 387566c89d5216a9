// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzz target: session runs over arbitrary media bytes. The input is the whole
// file; the run reads it through the session reader's own AVIOContext callbacks
// (RangedReader::Read and Seek, with their limits and bookkeeping). Only the
// transport below them is replaced: this target is linked with
// --wrap=avio_open2 --wrap=avio_closep, and a ranged request for the fuzz URL
// is answered from the input instead of over HTTP. The container is "matroska"
// when the input starts with the EBML magic, "mov" otherwise.
//
// Each input gets what the worker does for a client: a prepare (open, index),
// then a start at 1000 ms and a warm one past the end on the kept record. A successful preview must
// be stamped at or before the requested time; the statistics line must stay well-formed.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "pipeline/allocation_cap.h"
#include "pipeline/preview_image.h"
#include "pipeline/run_stats.h"
#include "pipeline/video_decoder.h"
#include "session_engine/frame_choice.h"
#include "session_engine/open_media.h"
#include "session_engine/stats_report.h"
#include "tests/support/reply_kind.h"

namespace {

constexpr const char* kFuzzUrl = "http://127.0.0.1:9/0123456789abcdef0123456789abcdef";

// The input being served, and the one ranged request open on it.
struct ServedBytes {
  const uint8_t* data = nullptr;
  int64_t size = 0;
};
ServedBytes served;

struct OpenRange {
  int64_t position = 0;
  int64_t end = 0;
};

int ReadRangeBytes(void* opaque, uint8_t* buffer, int capacity) {
  auto* range = static_cast<OpenRange*>(opaque);
  const int64_t n = std::min<int64_t>(capacity, range->end - range->position);
  if (n <= 0) return AVERROR_EOF;
  std::memcpy(buffer, served.data + range->position, static_cast<size_t>(n));
  range->position += n;
  return static_cast<int>(n);
}

int64_t DictNumber(AVDictionary* options, const char* key, int64_t fallback) {
  const AVDictionaryEntry* entry = av_dict_get(options, key, nullptr, 0);
  return entry ? std::strtoll(entry->value, nullptr, 10) : fallback;
}

}  // namespace

extern "C" {

int __real_avio_open2(AVIOContext** s, const char* url, int flags, const AVIOInterruptCB* int_cb,
                      AVDictionary** options);
int __real_avio_closep(AVIOContext** s);

// A ranged GET of the fuzz URL: answered from the input, the way the client's
// server answers "Range: bytes=offset-(end_offset-1)".
int __wrap_avio_open2(AVIOContext** s, const char* url, int flags, const AVIOInterruptCB* int_cb,
                      AVDictionary** options) {
  if (served.data == nullptr || std::strcmp(url, kFuzzUrl) != 0) {
    return __real_avio_open2(s, url, flags, int_cb, options);
  }
  if (int_cb && int_cb->callback && int_cb->callback(int_cb->opaque)) return AVERROR_EXIT;
  AVDictionary* dict = options ? *options : nullptr;
  const int64_t offset = DictNumber(dict, "offset", 0);
  const int64_t end = std::min(DictNumber(dict, "end_offset", served.size), served.size);
  if (offset < 0 || offset >= end) return AVERROR(EIO);  // the server's 416
  auto* range = new OpenRange{offset, end};
  constexpr int kBufferSize = 4096;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  *s = buffer ? avio_alloc_context(buffer, kBufferSize, 0, range, ReadRangeBytes, nullptr, nullptr)
              : nullptr;
  if (*s == nullptr) {
    av_free(buffer);
    delete range;
    return AVERROR(ENOMEM);
  }
  return 0;
}

int __wrap_avio_closep(AVIOContext** s) {
  if (s == nullptr || *s == nullptr || (*s)->read_packet != ReadRangeBytes) {
    return __real_avio_closep(s);
  }
  delete static_cast<OpenRange*>((*s)->opaque);
  av_freep(&(*s)->buffer);
  avio_context_free(s);
  return 0;
}

}  // extern "C"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "session_media_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

// One run on the record, as the worker makes it (prepare or start). Returns
// false when the run failed; the worker then drops the record.
bool Run(preview::OpenMedia& media, bool prepare, int64_t time_ms) {
  preview::RunStats stats;
  media.control.deadline = preview::SteadyNowNs() + 5000000000;
  stats.warm = media.stream_index >= 0;
  stats.decoder_warm = media.media.decoder != nullptr;
  media.reader.stats = &stats;
  bool ok = true;
  try {
    if (media.stream_index == -1) preview::OpenInput(media, stats);
    if (prepare) {
      preview::ReadIndex(media, stats);
    } else {
      if (media.media.decoder == nullptr) {
        preview::OpenDecoder(media.media, media.stream_index, &stats);
      }
      bool first_key = false;
      preview::FindPreviewFrame(media, time_ms, stats, &first_key);
      stats.phase = preview::phase::kImage;
      const std::string result =
          preview::MakePreviewResult(media.media, media.stream_index, media.control,
                                     preview::PictureTime{false, stats.actual_ms});
      preview::ApplyLargeStreamRule(media);
      if (!testsupport::IsPreviewResult(result)) Fail("malformed preview result", result);
      // Only a time before the video's first key frame shows a later one.
      if (stats.actual_ms < 0 || (stats.actual_ms > time_ms && !first_key)) {
        Fail("preview after the requested time", std::to_string(stats.actual_ms));
      }
    }
  } catch (...) {
    ok = false;
    if (stats.failure == preview::failure::kNone) stats.failure = preview::failure::kDecode;
  }
  media.reader.stats = nullptr;
  const std::string report = preview::BuildStatsReport(stats, 0);
  if (!testsupport::IsStatsLine(report)) Fail("malformed statistics line", report);
  return ok;
}

std::unique_ptr<preview::OpenMedia> NewRecord(std::atomic<bool>& cancel, bool matroska,
                                              int64_t size) {
  preview::PreviewRequest request;
  request.token = "00000000000000000000000000000001";
  request.resource_id = "0123456789abcdef0123456789abcdef";
  request.container = matroska ? "matroska" : "mov";
  request.url = kFuzzUrl;
  request.size = size;
  return preview::MakeOpenMedia(request, cancel, preview::TakeNextGeneration());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  // As the add-on's service does when it is created.
  preview::CapFfmpegAllocations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;  // the command refuses smaller sizes
  served = ServedBytes{data, static_cast<int64_t>(size)};
  const bool matroska = std::memcmp(data, "\x1a\x45\xdf\xa3", 4) == 0;
  std::atomic<bool> cancel{false};

  std::unique_ptr<preview::OpenMedia> media = NewRecord(cancel, matroska, served.size);
  if (Run(*media, true, 0) && Run(*media, false, 1000)) Run(*media, false, 604800000);
  media.reset();
  served = ServedBytes{};
  return 0;
}
