// SPDX-License-Identifier: GPL-2.0-or-later
#include "host_standin/vfs_url.h"

namespace hoststandin::detail {

OwnedVfsUrl::OwnedVfsUrl(const std::string& url) : url_(url) {
  std::string rest = url_;
  const size_t scheme_end = url_.find("://");
  if (scheme_end != std::string::npos) {
    protocol_ = url_.substr(0, scheme_end);
    rest = url_.substr(scheme_end + 3);
  }
  const size_t slash = rest.find('/');
  hostname_ = rest.substr(0, slash);
  if (slash != std::string::npos) filename_ = rest.substr(slash + 1);

  // These pointers lead into the member strings, so they are taken last, when no string changes
  // any more, and stay valid only while this object lives.
  record_.url = url_.c_str();
  record_.domain = empty_.c_str();
  record_.hostname = hostname_.c_str();
  record_.filename = filename_.c_str();
  record_.port = 0;
  record_.options = empty_.c_str();
  record_.username = empty_.c_str();
  record_.password = empty_.c_str();
  record_.redacted = url_.c_str();
  record_.sharename = empty_.c_str();
  record_.protocol = protocol_.c_str();
}

}  // namespace hoststandin::detail
