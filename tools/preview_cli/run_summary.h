// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Short human texts about a preview run, shared by the console output and the
// contact sheet.

#include <cstdint>
#include <string>

#include "tools/preview_cli/preview_record.h"

namespace previewcli {

// "cold", "warm" (open video reused) or "warm+decoder" (decoder reused too);
// "" without statistics (protocol 1).
std::string WarmthText(const PreviewRecord& record);

// 1536 -> "1.5 KiB"; 512 -> "512 B".
std::string FormatBytes(int64_t bytes);

// 1, "request" -> "1 request"; 3, "request" -> "3 requests".
std::string CountText(int64_t count, const std::string& noun);

// 12345 us -> "12.3 ms".
std::string FormatMicros(int64_t us);

// The wall time of the run (start sent to result received), in microseconds.
int64_t WallMicros(const PreviewRecord& record);

// "preview 2/8 at 0:03.750: shown 0:03.000, warm, 12.4 ms (add-on 11.9 ms),
//  served 45.1 KiB in 3 requests -> preview_2_3750ms.jpg"
std::string SummaryLine(const PreviewRecord& record, int total);

// "open 1.2 ms, seek 0.4 ms, packets 3.1 ms, decode 5.0 ms, picture 1.1 ms; io 3.4 ms
//  for 45.1 KiB in 3 reads"; "" without statistics.
std::string BreakdownText(const PreviewRecord& record);

}  // namespace previewcli
