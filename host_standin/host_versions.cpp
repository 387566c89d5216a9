// SPDX-License-Identifier: GPL-2.0-or-later
#include "host_standin/host_versions.h"

#include <cstdlib>
#include <vector>

#include <kodi/versions.h>

namespace hoststandin::detail {
namespace {

struct TypeVersions {
  int type;
  const char* version;
  const char* min_version;
};

// Written out from the dev kit's version constants rather than taken from its
// GetTypeVersion(), which answers "0.0.0" for unused types when built for an
// add-on, as this project is.
constexpr TypeVersions kHostVersions[] = {
    {ADDON_GLOBAL_MAIN, ADDON_GLOBAL_VERSION_MAIN, ADDON_GLOBAL_VERSION_MAIN_MIN},
    {ADDON_GLOBAL_GUI, ADDON_GLOBAL_VERSION_GUI, ADDON_GLOBAL_VERSION_GUI_MIN},
    {ADDON_GLOBAL_AUDIOENGINE, ADDON_GLOBAL_VERSION_AUDIOENGINE,
     ADDON_GLOBAL_VERSION_AUDIOENGINE_MIN},
    {ADDON_GLOBAL_GENERAL, ADDON_GLOBAL_VERSION_GENERAL, ADDON_GLOBAL_VERSION_GENERAL_MIN},
    {ADDON_GLOBAL_NETWORK, ADDON_GLOBAL_VERSION_NETWORK, ADDON_GLOBAL_VERSION_NETWORK_MIN},
    {ADDON_GLOBAL_FILESYSTEM, ADDON_GLOBAL_VERSION_FILESYSTEM, ADDON_GLOBAL_VERSION_FILESYSTEM_MIN},
    {ADDON_GLOBAL_TOOLS, ADDON_GLOBAL_VERSION_TOOLS, ADDON_GLOBAL_VERSION_TOOLS_MIN},
    {ADDON_INSTANCE_AUDIODECODER, ADDON_INSTANCE_VERSION_AUDIODECODER,
     ADDON_INSTANCE_VERSION_AUDIODECODER_MIN},
    {ADDON_INSTANCE_AUDIOENCODER, ADDON_INSTANCE_VERSION_AUDIOENCODER,
     ADDON_INSTANCE_VERSION_AUDIOENCODER_MIN},
    {ADDON_INSTANCE_GAME, ADDON_INSTANCE_VERSION_GAME, ADDON_INSTANCE_VERSION_GAME_MIN},
    {ADDON_INSTANCE_INPUTSTREAM, ADDON_INSTANCE_VERSION_INPUTSTREAM,
     ADDON_INSTANCE_VERSION_INPUTSTREAM_MIN},
    {ADDON_INSTANCE_PERIPHERAL, ADDON_INSTANCE_VERSION_PERIPHERAL,
     ADDON_INSTANCE_VERSION_PERIPHERAL_MIN},
    {ADDON_INSTANCE_PVR, ADDON_INSTANCE_VERSION_PVR, ADDON_INSTANCE_VERSION_PVR_MIN},
    {ADDON_INSTANCE_SCREENSAVER, ADDON_INSTANCE_VERSION_SCREENSAVER,
     ADDON_INSTANCE_VERSION_SCREENSAVER_MIN},
    {ADDON_INSTANCE_VISUALIZATION, ADDON_INSTANCE_VERSION_VISUALIZATION,
     ADDON_INSTANCE_VERSION_VISUALIZATION_MIN},
    {ADDON_INSTANCE_VFS, ADDON_INSTANCE_VERSION_VFS, ADDON_INSTANCE_VERSION_VFS_MIN},
    {ADDON_INSTANCE_IMAGEDECODER, ADDON_INSTANCE_VERSION_IMAGEDECODER,
     ADDON_INSTANCE_VERSION_IMAGEDECODER_MIN},
    {ADDON_INSTANCE_VIDEOCODEC, ADDON_INSTANCE_VERSION_VIDEOCODEC,
     ADDON_INSTANCE_VERSION_VIDEOCODEC_MIN},
};

const TypeVersions* Find(int type) {
  for (const auto& entry : kHostVersions) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

std::vector<long> Parts(const std::string& version) {
  std::vector<long> parts;
  size_t start = 0;
  while (start <= version.size()) {
    size_t end = version.find('.', start);
    if (end == std::string::npos) end = version.size();
    parts.push_back(std::strtol(version.substr(start, end - start).c_str(), nullptr, 10));
    start = end + 1;
  }
  return parts;
}

}  // namespace

const char* HostTypeVersion(int type) {
  const TypeVersions* entry = Find(type);
  return entry != nullptr ? entry->version : "0.0.0";
}

const char* HostTypeMinVersion(int type) {
  const TypeVersions* entry = Find(type);
  return entry != nullptr ? entry->min_version : "0.0.0";
}

int CompareVersions(const std::string& a, const std::string& b) {
  const std::vector<long> pa = Parts(a);
  const std::vector<long> pb = Parts(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    const long x = i < pa.size() ? pa[i] : 0;
    const long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string CheckApiVersion(int type, const std::string& addon_version,
                            const std::string& addon_min_version) {
  const bool unused = addon_version.empty() || CompareVersions(addon_version, "0.0.0") == 0;
  if (type <= ADDON_GLOBAL_MAX && unused) return "";
  const std::string addon_min = addon_min_version.empty() ? addon_version : addon_min_version;
  if (CompareVersions(HostTypeMinVersion(type), addon_version) > 0 ||
      CompareVersions(addon_min, HostTypeVersion(type)) > 0) {
    return "API type " + std::to_string(type) + " is incompatible: add-on version '" +
           addon_version + "' (min '" + addon_min + "'), host version '" + HostTypeVersion(type) +
           "' (min '" + HostTypeMinVersion(type) + "')";
  }
  return "";
}

}  // namespace hoststandin::detail
