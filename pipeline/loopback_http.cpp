// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/loopback_http.h"

namespace preview {

void AddLoopbackHttpOptions(AVDictionary** options) {
  av_dict_set(options, "protocol_whitelist", "http,tcp", 0);
  av_dict_set(options, "rw_timeout", "5000000", 0);
  av_dict_set(options, "max_redirects", "0", 0);
  av_dict_set(options, "http_proxy", "", 0);
}

}  // namespace preview
