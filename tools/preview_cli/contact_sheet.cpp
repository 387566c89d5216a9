// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/contact_sheet.h"

#include <fstream>
#include <stdexcept>

#include "pipeline/run_stats.h"
#include "tools/preview_cli/cli_options.h"
#include "tools/preview_cli/run_summary.h"

namespace previewcli {

namespace {

// Turns the records of a run into one HTML page and writes it to disk. The page is a single string
// built front to back: a heading from the media facts, one figure per record in vector order, then
// the closing tags. JPEG bytes pass through Base64 into a data URI, while file names, codec words
// and error texts pass through Escape first. WriteContactSheet adds just the file handling around
// ContactSheetHtml.
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Comparing i + 2 keeps the test free of unsigned wrap-around, which size() - 2 would hit on
  // empty or one-byte input.
  for (; i + 2 < bytes.size(); i += 3) {
    // Plain char may be signed, so without the casts a byte of 0x80 or more would spread sign bits
    // over its neighbours.
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. The single byte 0x4D gives n = 0x4D0000, indexes 19 and 16,
  // and so "TQ=="; two bytes give three characters and one '='.
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Single quotes pass unchanged, so an attribute holding escaped text must be double-quoted.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The picture and the "missing" box share one size, so failed previews keep the grid even. The
// span classes must match the names ContactSheetHtml writes.
constexpr const char* kStyle = R"(
body{font-family:sans-serif;background:#1d1f21;color:#e0e0e0;margin:24px}
h1{font-size:20px;margin:0 0 4px}
p.about{color:#9a9a9a;margin:0 0 20px;font-size:13px}
div.sheet{display:flex;flex-wrap:wrap;gap:16px}
figure{margin:0;width:384px;background:#2a2c2f;border-radius:6px;overflow:hidden}
figure img{display:block;width:384px;height:216px;object-fit:contain;background:#000}
figure div.missing{width:384px;height:216px;display:flex;align-items:center;
 justify-content:center;background:#3b1f1f;color:#ff9b9b;font-size:14px;text-align:center}
figcaption{padding:8px 10px;font-size:13px;line-height:1.45}
figcaption b{color:#fff}
span.cold{color:#8ab4f8}
span.warm{color:#a8dba8}
span.detail{color:#9a9a9a;font-size:12px}
)";

}  // namespace

std::string ContactSheetHtml(const SheetHeading& heading,
                             const std::vector<PreviewRecord>& records) {
  const MediaInfo& media = heading.media;
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Previews of " +
      Escape(heading.video_name) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>Previews of " + Escape(heading.video_name) + "</h1>\n";
  html += "<p class=\"about\">" + Escape(media.container) + ", " + Escape(media.video_codec) + " " +
          std::to_string(media.width) + "&times;" + std::to_string(media.height) + ", " +
          FormatTimeMs(media.duration_ms) + ", " + FormatBytes(media.size) + " &middot; protocol " +
          std::to_string(heading.protocol) + " &middot; " + std::to_string(records.size()) +
          " previews</p>\n<div class=\"sheet\">\n";
  for (const PreviewRecord& record : records) {
    html += "<figure id=\"preview-" + std::to_string(record.index) + "\">\n";
    // A record without an error but with an empty picture also gets the box, then with no reason
    // after the colon.
    if (record.error.empty() && !record.run.jpeg.empty()) {
      html += "<img src=\"data:image/jpeg;base64," + Base64(record.run.jpeg) + "\" alt=\"preview " +
              std::to_string(record.index) + " at " + FormatTimeMs(record.requested_ms) + "\">\n";
    } else {
      html += "<div class=\"missing\">no picture:<br>" + Escape(record.error) + "</div>\n";
    }
    html += "<figcaption><b>#" + std::to_string(record.index) + "</b> requested <b>" +
            FormatTimeMs(record.requested_ms) + "</b>";
    // A failed run can still hold the default actual_ms of -1, which is no time to show.
    if (record.error.empty()) html += ", shown <b>" + FormatTimeMs(record.run.actual_ms) + "</b>";
    html += "<br>";
    const std::string warmth = WarmthText(record);
    if (!warmth.empty()) {
      // Reading stats here relies on WarmthText returning "" when there are none. Decoder reuse
      // changes the text but gets no class of its own.
      html += "<span class=\"" + std::string(record.run.stats->warm ? "warm" : "cold") + "\">" +
              warmth + "</span> &middot; ";
    }
    html += FormatMicros(WallMicros(record));
    if (record.run.stats) html += " (add-on " + FormatMicros(record.run.stats->elapsed_us) + ")";
    // Counts are -1 when another server supplied the video; zero requests is a real count and is
    // printed.
    if (record.served_requests >= 0) {
      html += " &middot; " + FormatBytes(record.served_bytes) + " in " +
              CountText(record.served_requests, "request");
    }
    const std::string breakdown = BreakdownText(record);
    if (!breakdown.empty()) html += "<br><span class=\"detail\">" + Escape(breakdown) + "</span>";
    if (record.run.stats && record.run.stats->failure != preview::failure::kNone) {
      html += "<br><span class=\"detail\">phase " + Escape(record.run.stats->phase) + ", failure " +
              Escape(record.run.stats->failure) + "</span>";
    }
    html += "</figcaption>\n</figure>\n";
  }
  html += "</div>\n</body>\n</html>\n";
  return html;
}

void WriteContactSheet(const std::string& path, const SheetHeading& heading,
                       const std::vector<PreviewRecord>& records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ContactSheetHtml(heading, records);
  // Closing flushes the buffer, so the one check below catches a failed open, write or flush.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace previewcli
