// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/cli_options.h"

#include <cstdio>
#include <stdexcept>

#include "pipeline/command_parsing.h"

namespace previewcli {

namespace {

// The largest time the add-on accepts.
using preview::kMaxTimeMs;

// "123" or "123.456" as thousandths ("12.5" -> 12500); nullopt otherwise.
std::optional<int64_t> ParseThousandths(const std::string& text, bool allow_fraction) {
  // Fifteen characters at most keep whole * 1000 below 10^18, inside a signed 64-bit value.
  if (text.empty() || text.size() > 15) return std::nullopt;
  int64_t whole = 0;
  int64_t fraction = 0;
  int fraction_digits = 0;
  bool seen_point = false;
  bool seen_digit = false;
  for (char c : text) {
    if (c == '.' && allow_fraction && !seen_point) {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      seen_digit = true;
      if (!seen_point) {
        whole = whole * 10 + (c - '0');
      } else if (fraction_digits < 3) {
        fraction = fraction * 10 + (c - '0');
        ++fraction_digits;
      }
    } else {
      return std::nullopt;
    }
  }
  // Refuses a lone "."; ".5" and "5." pass as 500 and 5000.
  if (!seen_digit) return std::nullopt;
  // Pads the fraction to three digits: in "12.5" the 5 becomes 500, and the result is 12500.
  for (; fraction_digits < 3; ++fraction_digits) fraction *= 10;
  return whole * 1000 + fraction;
}

int ParseCount(const std::string& text) {
  // The order matters: length and digits are checked before std::stoi runs, so it cannot throw on
  // the text. Leading zeros pass, "0007" being 7.
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < 1 ||
      std::stoi(text) > 1000) {
    throw std::invalid_argument("-n wants a number of previews from 1 to 1000, not '" + text + "'");
  }
  return std::stoi(text);
}

}  // namespace

// Returns nullopt for text in none of the three forms and for a time above kMaxTimeMs. A minus
// sign is refused as a non-digit, so a result is never negative.
std::optional<int64_t> ParseTimeMs(const std::string& text) {
  std::optional<int64_t> ms;
  // Tested before the plain "s" suffix, because "4000ms" ends in "s" too. The number is read in
  // thousandths of a millisecond and cut to whole ones: "4000ms" gives 4000, "0.5ms" gives 0.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
    const auto thousandths = ParseThousandths(text.substr(0, text.size() - 2), true);
    if (thousandths) ms = *thousandths / 1000;
  } else if (text.find(':') != std::string::npos) {
    // [h:]m:s[.fff]; the parts after the first are below 60.
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t colon; (colon = text.find(':', begin)) != std::string::npos; begin = colon + 1) {
      parts.push_back(text.substr(begin, colon - begin));
    }
    parts.push_back(text.substr(begin));
    if (parts.size() > 3) return std::nullopt;
    int64_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      // Only the last part may have a fraction, so "1.5:00" is refused. An empty part, as in
      // "1::2", is refused as well.
      const auto value = ParseThousandths(parts[i], last);
      // The values are thousandths, so 60000 stands for 60. The first part has no such limit:
      // "90:00" is ninety minutes.
      if (!value || (i > 0 && *value >= 60000)) return std::nullopt;
      // total counts whole units until the last part turns it into milliseconds. "1:02:03.5" goes
      // 1, then 62, then 62 * 60 = 3720, and 3720 * 1000 + 3500 = 3723500.
      total = total * 60 + (last ? 0 : *value / 1000);
      if (last) total = total * 1000 + *value;
    }
    ms = total;
  } else {
    const bool suffix = !text.empty() && text.back() == 's';
    ms = ParseThousandths(suffix ? text.substr(0, text.size() - 1) : text, true);
  }
  if (!ms || *ms > kMaxTimeMs) return std::nullopt;
  return ms;
}

std::string FormatTimeMs(int64_t ms) {
  const int64_t hours = ms / 3600000;
  const int64_t minutes = ms / 60000 % 60;
  // ms % 60000 is at most 59999, so the seconds print as 59.999 at most and never round up to
  // 60.000. The %06.3f pads them to two digits before the point: 3723500 gives "1:02:03.500" and
  // 62000 gives "1:02.000".
  const double seconds = static_cast<double>(ms % 60000) / 1000.0;
  char text[48];
  if (hours > 0) {
    std::snprintf(text, sizeof(text), "%lld:%02lld:%06.3f", static_cast<long long>(hours),
                  static_cast<long long>(minutes), seconds);
  } else {
    std::snprintf(text, sizeof(text), "%lld:%06.3f", static_cast<long long>(minutes), seconds);
  }
  return text;
}

// Reads the arguments in one pass and checks combinations only afterwards, so options may come in
// any order. A usage error is raised as std::invalid_argument with a message for the user.
CliOptions ParseCliOptions(const std::vector<std::string>& args) {
  CliOptions options;
  if (args.empty()) {
    options.embedded_default = true;
    return options;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of an option, from "--opt=value" or the next argument.
    std::string inline_value;
    bool has_inline = false;
    std::string name = arg;
    // Only long options take "=". The split is at the first one, so "--out=a=b" gives the value
    // "a=b", while "-t=5" stays whole and ends as an unknown option.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      name = arg.substr(0, arg.find('='));
      inline_value = arg.substr(arg.find('=') + 1);
      has_inline = true;
    }
    // Taking the next argument moves i on, so the loop does not read the value again as an option
    // or a video. A branch must therefore call this once only. The next argument is taken whatever
    // it looks like: "-o --json" names a folder "--json".
    const auto value = [&]() -> std::string {
      if (has_inline) return inline_value;
      if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
      return args[++i];
    };
    if (name == "-h" || name == "--help") {
      options.help = true;
    } else if (name == "-t" || name == "--time") {
      const std::string text = value();
      const auto ms = ParseTimeMs(text);
      if (!ms) {
        throw std::invalid_argument("'" + text +
                                    "' is not a time (examples: 12.5s, 4000ms, 1:02, 1:02:03)");
      }
      // Times stay in the order given, repeats included.
      options.times_ms.push_back(*ms);
    } else if (name == "-n" || name == "--count") {
      options.count = ParseCount(value());
    } else if (name == "-o" || name == "--out") {
      options.out_dir = value();
      if (options.out_dir.empty()) throw std::invalid_argument("-o needs a folder");
    } else if (name == "--protocol") {
      const std::string text = value();
      if (text != "1" && text != "2") {
        throw std::invalid_argument("--protocol is 1 or 2, not '" + text + "'");
      }
      // The check above leaves a single character, "1" or "2", so this gives 1 or 2.
      options.protocol = text[0] - '0';
    } else if (name == "--prepare" && !has_inline) {
      options.prepare = true;
    } else if (name == "--lease" && !has_inline) {
      options.lease = true;
    } else if (name == "--json" && !has_inline) {
      options.json = true;
    } else if (name == "--contact-sheet" && !has_inline) {
      options.contact_sheet = true;
    } else if (name == "--addon") {
      options.addon_path = value();
    } else if (name == "--server-url") {
      options.server_url = value();
    } else if (name == "--report") {
      options.report_path = value();
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw std::invalid_argument("unknown option " + arg + " (see --help)");
    } else if (options.file.empty()) {
      options.file = arg;
    } else {
      throw std::invalid_argument("one video at a time ('" + options.file + "' and '" + arg + "')");
    }
  }
  // Help needs no video and skips the checks below, but a bad argument anywhere on the line has
  // already thrown.
  if (options.help) return options;
  if (options.file.empty()) throw std::invalid_argument("no video given (see --help)");
  // ParseCount returns at least 1, so a count from -n trips this check whenever a time was given
  // too.
  if (!options.times_ms.empty() && options.count > 0) {
    throw std::invalid_argument("give times with -t or a count with -n, not both");
  }
  // Checked after the loop because "--protocol 1" may come after "--prepare" or "--lease".
  if (options.protocol == 1 && (options.prepare || options.lease)) {
    throw std::invalid_argument("--prepare and --lease need protocol 2");
  }
  return options;
}

std::string UsageText() {
  // A raw string, printed with its line breaks and spaces as they stand. It is kept by hand: a
  // change to the options or time forms parsed above needs its line here changed too.
  return R"(Usage: velmorin-preview [OPTIONS] VIDEO
       velmorin-preview            (no argument: 8 previews of the bundled sample)

Makes JPEG previews of a local Matroska or MP4 video (H.264 or HEVC) through the
built add-on, driving it the way Kodi does: the tool loads the add-on library,
serves the video itself on 127.0.0.1 and sends the add-on's command URLs.
For each preview it prints one line: the time shown, cold or warm, time taken,
bytes and requests served; then a summary.

Options:
  -t, --time TIME      a preview at TIME (12.5s, 12.5, 4000ms, 1:02, 1:02:03.5);
                       repeatable
  -n, --count N        N previews evenly spaced over the duration
                       (default without -t: 8)
  -o, --out DIR        output folder (default out/<video name>-preview);
                       previews are written as preview_<index>_<ms>ms.jpg
      --protocol 1|2   command protocol: 2 = session engine (default),
                       1 = legacy runner (no statistics)
      --prepare        warm the session up with "prepare" before the first preview
      --lease          lease the open video between previews
      --contact-sheet  also write <out>/index.html showing every preview
      --json           also print each run's statistics, the add-on's JSON line
                       as is, before its preview line (protocol 2)
      --addon PATH     the add-on library to load (default: the one built with
                       this tool)
      --server-url URL read the video from a loopback server that is already
                       running (http://127.0.0.1:PORT/<32 hex digits>), e.g. for
                       benchmarks; the tool then reports no served bytes
      --report FILE    write a JSON document describing every preview to FILE
  -h, --help           this text

Exit status: 0 when every preview was made, 1 when one failed or on an error,
2 on a usage error.
)";
}

}  // namespace previewcli
