// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The VFSURL record the host passes to open: `url` is the whole URL verbatim;
// the other fields are a best-effort parse (protocol = the scheme, hostname =
// the text up to the first "/", filename = the rest). Unused fields are empty
// strings, never null.

#include <string>

#include <kodi/c-api/addon-instance/vfs.h>

namespace hoststandin::detail {

class OwnedVfsUrl {
 public:
  explicit OwnedVfsUrl(const std::string& url);
  OwnedVfsUrl(const OwnedVfsUrl&) = delete;
  OwnedVfsUrl& operator=(const OwnedVfsUrl&) = delete;

  const VFSURL* get() const { return &record_; }

 private:
  std::string url_;
  std::string protocol_;
  std::string hostname_;
  std::string filename_;
  std::string empty_;
  VFSURL record_{};
};

}  // namespace hoststandin::detail
