// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The host's own API versions (those of the dev kit it is built from, i.e.
// the Kodi release it stands in for) and Kodi's compatibility rule.

#include <string>

namespace hoststandin::detail {

// The host's current and oldest supported version of an API type; "0.0.0"
// for unknown types.
const char* HostTypeVersion(int type);
const char* HostTypeMinVersion(int type);

// Compares dotted version texts numerically (missing parts count as 0):
// negative, zero or positive.
int CompareVersions(const std::string& a, const std::string& b);

// Kodi's load-time check of one type, given the add-on's answers. Global types
// (0..6) the add-on does not use ("0.0.0" or empty) are skipped. The type is
// incompatible when the host's minimum is newer than the add-on's version, or
// the add-on's minimum is newer than the host's version. Returns "" when
// compatible, otherwise a message.
std::string CheckApiVersion(int type, const std::string& addon_version,
                            const std::string& addon_min_version);

}  // namespace hoststandin::detail
