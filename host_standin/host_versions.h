// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The host's own API versions (those of the Kodi release it stands in for) and
// Kodi's two compatibility rules: the load-time check of the versions the
// library reports, and the install-time check of the manifest's <import> lines.

#include <string>

#include "host_standin/addon_host.h"

namespace hoststandin::detail {

// The host's current and oldest supported version of an API type; "0.0.0"
// for types the host does not know.
const char* HostTypeVersion(KodiRelease host, int type);
const char* HostTypeMinVersion(KodiRelease host, int type);

// Compares dotted version texts numerically (missing parts count as 0):
// negative, zero or positive.
int CompareVersions(const std::string& a, const std::string& b);

// Kodi's load-time check of one type, given the add-on's answers. Global types
// (0..6) the add-on does not use ("0.0.0" or empty) are skipped. The type is
// incompatible when the host's minimum is newer than the add-on's version, or
// the add-on's minimum is newer than the host's version. Returns "" when
// compatible, otherwise a message.
std::string CheckApiVersion(KodiRelease host, int type, const std::string& addon_version,
                            const std::string& addon_min_version);

// Kodi's check of a manifest's imports of its binary interfaces
// (kodi.binary.global.* and kodi.binary.instance.*): an import is met when its
// minversion (its version when absent) is not newer than the host's version and
// its version is not older than the host's minimum. Imports of other add-ons
// are not the host's to check. Returns "" when every import is met, otherwise
// a message naming the first that is not.
std::string CheckManifestImports(KodiRelease host, const std::string& manifest_xml);

}  // namespace hoststandin::detail
