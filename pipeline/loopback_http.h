// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

extern "C" {
#include <libavutil/dict.h>
}

namespace preview {

// Adds the options every HTTP request to the client's loopback server carries,
// in both protocols: only http and tcp, 5 s without progress ends the request,
// and only ever that server, directly: no redirect is followed and a proxy
// named by the process environment is not used. A reply counts only when it
// carries exactly the asked byte range in one response: each request the
// server sees is one request of ours, and each byte it sends for it is read
// within that range.
void AddLoopbackHttpOptions(AVDictionary** options);

}  // namespace preview
