// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/loopback_http.h"

namespace preview {

void AddLoopbackHttpOptions(AVDictionary** options) {
  av_dict_set(options, "protocol_whitelist", "http,tcp", 0);
  av_dict_set(options, "rw_timeout", "5000000", 0);
  av_dict_set(options, "max_redirects", "0", 0);
  av_dict_set(options, "http_proxy", "", 0);
  // Our http protocol's own option: only a 206 reply carrying exactly the
  // asked range in one plain body is used; anything else fails the request as
  // it is, never followed by another request (no re-request of a short range,
  // no authentication retry, no metadata, no chunked body, nothing past the range).
  av_dict_set(options, "exact_ranges", "1", 0);
}

}  // namespace preview
