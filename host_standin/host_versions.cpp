// SPDX-License-Identifier: GPL-2.0-or-later
#include "host_standin/host_versions.h"

#include <cstdlib>
#include <vector>

#include <kodi/versions.h>

namespace hoststandin::detail {
namespace {

// Holds one constant version table per Kodi release and judges an add-on's versions against it.
// Both checks end in the same lookup and the same numeric comparison: the load-time check finds
// its row by type number, the manifest check by interface id. A check answers a message instead of
// throwing, with empty text meaning that it passed, and HostCore turns a message into an
// exception. Nothing here changes at run time, so calls need no order and no lock.
struct TypeVersions {
  int type;
  const char* xml_id;
  const char* version;
  const char* min_version;
};

// Kodi 20 and 21: written out from the dev kit's version constants (Debian's
// Kodi 20.1 kit; Kodi 21 has the same) rather than taken from its
// GetTypeVersion(), which answers "0.0.0" for unused types when built for an
// add-on, as this project is.
constexpr TypeVersions kKodi20And21[] = {
    {ADDON_GLOBAL_MAIN, ADDON_GLOBAL_VERSION_MAIN_XML_ID, ADDON_GLOBAL_VERSION_MAIN,
     ADDON_GLOBAL_VERSION_MAIN_MIN},
    {ADDON_GLOBAL_GUI, ADDON_GLOBAL_VERSION_GUI_XML_ID, ADDON_GLOBAL_VERSION_GUI,
     ADDON_GLOBAL_VERSION_GUI_MIN},
    {ADDON_GLOBAL_AUDIOENGINE, ADDON_GLOBAL_VERSION_AUDIOENGINE_XML_ID,
     ADDON_GLOBAL_VERSION_AUDIOENGINE, ADDON_GLOBAL_VERSION_AUDIOENGINE_MIN},
    {ADDON_GLOBAL_GENERAL, ADDON_GLOBAL_VERSION_GENERAL_XML_ID, ADDON_GLOBAL_VERSION_GENERAL,
     ADDON_GLOBAL_VERSION_GENERAL_MIN},
    {ADDON_GLOBAL_NETWORK, ADDON_GLOBAL_VERSION_NETWORK_XML_ID, ADDON_GLOBAL_VERSION_NETWORK,
     ADDON_GLOBAL_VERSION_NETWORK_MIN},
    {ADDON_GLOBAL_FILESYSTEM, ADDON_GLOBAL_VERSION_FILESYSTEM_XML_ID,
     ADDON_GLOBAL_VERSION_FILESYSTEM, ADDON_GLOBAL_VERSION_FILESYSTEM_MIN},
    {ADDON_GLOBAL_TOOLS, ADDON_GLOBAL_VERSION_TOOLS_XML_ID, ADDON_GLOBAL_VERSION_TOOLS,
     ADDON_GLOBAL_VERSION_TOOLS_MIN},
    {ADDON_INSTANCE_AUDIODECODER, ADDON_INSTANCE_VERSION_AUDIODECODER_XML_ID,
     ADDON_INSTANCE_VERSION_AUDIODECODER, ADDON_INSTANCE_VERSION_AUDIODECODER_MIN},
    {ADDON_INSTANCE_AUDIOENCODER, ADDON_INSTANCE_VERSION_AUDIOENCODER_XML_ID,
     ADDON_INSTANCE_VERSION_AUDIOENCODER, ADDON_INSTANCE_VERSION_AUDIOENCODER_MIN},
    {ADDON_INSTANCE_GAME, ADDON_INSTANCE_VERSION_GAME_XML_ID, ADDON_INSTANCE_VERSION_GAME,
     ADDON_INSTANCE_VERSION_GAME_MIN},
    {ADDON_INSTANCE_INPUTSTREAM, ADDON_INSTANCE_VERSION_INPUTSTREAM_XML_ID,
     ADDON_INSTANCE_VERSION_INPUTSTREAM, ADDON_INSTANCE_VERSION_INPUTSTREAM_MIN},
    {ADDON_INSTANCE_PERIPHERAL, ADDON_INSTANCE_VERSION_PERIPHERAL_XML_ID,
     ADDON_INSTANCE_VERSION_PERIPHERAL, ADDON_INSTANCE_VERSION_PERIPHERAL_MIN},
    {ADDON_INSTANCE_PVR, ADDON_INSTANCE_VERSION_PVR_XML_ID, ADDON_INSTANCE_VERSION_PVR,
     ADDON_INSTANCE_VERSION_PVR_MIN},
    {ADDON_INSTANCE_SCREENSAVER, ADDON_INSTANCE_VERSION_SCREENSAVER_XML_ID,
     ADDON_INSTANCE_VERSION_SCREENSAVER, ADDON_INSTANCE_VERSION_SCREENSAVER_MIN},
    {ADDON_INSTANCE_VISUALIZATION, ADDON_INSTANCE_VERSION_VISUALIZATION_XML_ID,
     ADDON_INSTANCE_VERSION_VISUALIZATION, ADDON_INSTANCE_VERSION_VISUALIZATION_MIN},
    {ADDON_INSTANCE_VFS, ADDON_INSTANCE_VERSION_VFS_XML_ID, ADDON_INSTANCE_VERSION_VFS,
     ADDON_INSTANCE_VERSION_VFS_MIN},
    {ADDON_INSTANCE_IMAGEDECODER, ADDON_INSTANCE_VERSION_IMAGEDECODER_XML_ID,
     ADDON_INSTANCE_VERSION_IMAGEDECODER, ADDON_INSTANCE_VERSION_IMAGEDECODER_MIN},
    {ADDON_INSTANCE_VIDEOCODEC, ADDON_INSTANCE_VERSION_VIDEOCODEC_XML_ID,
     ADDON_INSTANCE_VERSION_VIDEOCODEC, ADDON_INSTANCE_VERSION_VIDEOCODEC_MIN},
};

// Kodi 22 ("Piers"): written by hand from what is known of its dev kit (no
// Debian release carries one). Only the types whose versions are known are
// listed: the main interface, the filesystem, the VFS instance and the new
// shader preset instance. A type not listed answers "0.0.0", so an add-on that
// uses one is refused by this stand-in.
// A copy kept on purpose, apart from the add-on's own table
// (addon/kodi22_api_versions.h): this is the host's side, the independent
// check that the add-on's answers load in Kodi 22; deriving it from the
// add-on's table would make the check pass whatever that table says.
constexpr TypeVersions kKodi22[] = {
    {0, "kodi.binary.global.main", "2.0.4", "2.0.3"},
    {5, "kodi.binary.global.filesystem", "1.1.11", "1.1.11"},
    {110, "kodi.binary.instance.vfs", "3.0.1", "3.0.1"},
    {113, "kodi.binary.instance.shaderpreset", "1.1.0", "1.1.0"},
};

// N is deduced from the array, so tables of different lengths share this lookup. The first row
// that matches either key wins. An empty id is left out of the comparison, which makes a search by
// type alone possible.
template <size_t N>
const TypeVersions* FindIn(const TypeVersions (&table)[N], int type, const std::string& xml_id) {
  for (const auto& entry : table) {
    if (entry.type == type || (!xml_id.empty() && xml_id == entry.xml_id)) return &entry;
  }
  return nullptr;
}

// The answer points into a static table and stays valid for the life of the program; it is null
// when the release has no such row.
const TypeVersions* Find(KodiRelease host, int type, const std::string& xml_id = "") {
  return host == KodiRelease::kKodi22 ? FindIn(kKodi22, type, xml_id)
                                      : FindIn(kKodi20And21, type, xml_id);
}

const char* HostName(KodiRelease host) {
  return host == KodiRelease::kKodi22 ? "Kodi 22" : "Kodi 20/21";
}

// Splits at the dots and reads each piece as a decimal number: "2.0.4" gives 2, 0, 4. strtol stops
// at the first character that is not a digit, so "1.2b" gives 1, 2, and a piece without leading
// digits counts as 0.
std::vector<long> Parts(const std::string& version) {
  std::vector<long> parts;
  size_t start = 0;
  // The <= lets empty text run once and give a single 0, so the result has at least one part.
  // After the last piece start is size() + 1, which ends the loop.
  while (start <= version.size()) {
    size_t end = version.find('.', start);
    if (end == std::string::npos) end = version.size();
    parts.push_back(std::strtol(version.substr(start, end - start).c_str(), nullptr, 10));
    start = end + 1;
  }
  return parts;
}

// The value of one attribute of an element's text, "" when absent.
std::string Attribute(const std::string& element, const std::string& name) {
  // The blank in front is part of the key so that a search for version does not stop inside
  // minversion, where the letter n comes before it.
  const std::string key = " " + name + "=\"";
  size_t start = element.find(key);
  if (start == std::string::npos) {
    // The tab and newline forms are as long as the key with the blank, so the one step by
    // key.size() below lands on the value for all three.
    start = element.find("\t" + name + "=\"");
    if (start == std::string::npos) start = element.find("\n" + name + "=\"");
    if (start == std::string::npos) return "";
  }
  start += key.size();
  const size_t end = element.find('"', start);
  // A value without a closing quote is treated like an absent attribute.
  return end == std::string::npos ? "" : element.substr(start, end - start);
}

// The text of every <import ...> element of a manifest.
std::vector<std::string> ImportElements(const std::string& manifest) {
  std::vector<std::string> elements;
  for (size_t at = manifest.find("<import"); at != std::string::npos;
       at = manifest.find("<import", at + 1)) {
    // An element that is never closed ends the scan; those collected before it are still returned.
    const size_t end = manifest.find('>', at);
    if (end == std::string::npos) break;
    // "<import" is 7 characters long, so this is the one right after it, and the '>' found above
    // guarantees that it exists. Demanding white space here rejects longer names such as
    // "<imports>".
    const char after = manifest[at + 7];
    if (after == ' ' || after == '\t' || after == '\n' || after == '\r') {
      elements.push_back(manifest.substr(at, end - at + 1));
    }
  }
  return elements;
}

}  // namespace

// HostCore stores this pointer in the info of each instance without copying the text, so it must
// keep pointing to static text.
const char* HostTypeVersion(KodiRelease host, int type) {
  const TypeVersions* entry = Find(host, type);
  return entry != nullptr ? entry->version : "0.0.0";
}

// For an unknown type the "0.0.0" means no ordinary version is too old. A refusal then comes from
// the other rule, when the add-on's own minimum is above "0.0.0".
const char* HostTypeMinVersion(KodiRelease host, int type) {
  const TypeVersions* entry = Find(host, type);
  return entry != nullptr ? entry->min_version : "0.0.0";
}

// The first differing part decides, and parts compare as numbers: "1.1.11" is above "1.1.9",
// although it sorts lower as text. "3.0" equals "3.0.0".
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

// Worked case for the main interface (type 0) on Kodi 22: an add-on with version 2.0.2 and minimum
// 2.0.0 is refused, because the host's minimum 2.0.3 is above 2.0.2. An add-on with 2.0.4 and
// minimum 2.0.3 passes both rules.
std::string CheckApiVersion(KodiRelease host, int type, const std::string& addon_version,
                            const std::string& addon_min_version) {
  const bool unused = addon_version.empty() || CompareVersions(addon_version, "0.0.0") == 0;
  // Only global types may be unused. An instance type goes on to the rules, so on Kodi 22 a VFS
  // version of "0.0.0" fails against the minimum 3.0.1.
  if (type <= ADDON_GLOBAL_MAX && unused) return "";
  // An add-on that names no minimum is taken to need a host at least as new as its own version.
  const std::string addon_min = addon_min_version.empty() ? addon_version : addon_min_version;
  const std::string host_version = HostTypeVersion(host, type);
  const std::string host_min = HostTypeMinVersion(host, type);
  std::string why;
  if (CompareVersions(host_min, addon_version) > 0) {
    why = "the add-on's version is older than the host's minimum";
  } else if (CompareVersions(addon_min, host_version) > 0) {
    why = "the add-on needs a newer host";
  } else {
    return "";
  }
  return "API type " + std::to_string(type) + " is incompatible with " + HostName(host) + " (" +
         why + "): add-on version '" + addon_version + "' (min '" + addon_min +
         "'), host version '" + host_version + "' (min '" + host_min + "')";
}

std::string CheckManifestImports(KodiRelease host, const std::string& manifest_xml) {
  for (const std::string& element : ImportElements(manifest_xml)) {
    const std::string id = Attribute(element, "addon");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An import without an addon attribute has an empty id and is skipped here too.
    if (id.rfind("kodi.binary.", 0) != 0) continue;
    const std::string version = Attribute(element, "version");
    std::string min_version = Attribute(element, "minversion");
    if (min_version.empty()) min_version = version;
    // No row has type -1, so the id alone decides the match.
    const TypeVersions* entry = Find(host, -1, id);
    const std::string host_version = entry != nullptr ? entry->version : "0.0.0";
    const std::string host_min = entry != nullptr ? entry->min_version : "0.0.0";
    std::string why;
    if (entry == nullptr) {
      why = "the host has no such interface";
    } else if (CompareVersions(min_version, host_version) > 0) {
      why = "the add-on needs a newer host";
    } else if (CompareVersions(version, host_min) < 0) {
      // An import without a version lands here on Kodi 22: empty text compares as 0, which is
      // below each minimum in that table.
      why = "the add-on's version is older than the host's minimum";
    } else {
      continue;
    }
    return "manifest import of " + id + " is not met by " + HostName(host) + " (" + why +
           "): imports version '" + version + "' (min '" + min_version + "'), host version '" +
           host_version + "' (min '" + host_min + "')";
  }
  return "";
}

}  // namespace hoststandin::detail
