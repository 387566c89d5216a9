// SPDX-License-Identifier: GPL-2.0-or-later
// The add-on's entry: the three exported functions, the Addon object and its
// one shared preview service.
//
// ADDON_Create does what the dev kit's ADDONCREATOR does; the two version
// entry points answer from addon/api_versions.h, whose table depends on the
// Kodi generation this library is built for. Of the dev kit, the add-on uses
// only what is the same in Kodi 20, 21 and 22: the host's interface handle
// (AddonGlobalInterface and its two function tables), the CAddonBase and
// CInstanceVFS callback tables, IInstanceInfo::IsType and VFSUrl. Messages
// (ours and our FFmpeg's) go to the host's log through the base table's
// addon_log_msg, never to the process's stderr.
#include <memory>

#include <kodi/AddonBase.h>

#include "addon/addon_settings.h"
#include "addon/api_versions.h"
#include "addon/vfs.h"
#include "protocol/service.h"

namespace {

ADDON_LOG HostLevel(preview::LogLevel level) {
  switch (level) {
    case preview::LogLevel::kDebug:
      return ADDON_LOG_DEBUG;
    case preview::LogLevel::kInfo:
      return ADDON_LOG_INFO;
    case preview::LogLevel::kWarning:
      return ADDON_LOG_WARNING;
    case preview::LogLevel::kError:
      break;
  }
  return ADDON_LOG_ERROR;
}

// The service's log sink: one line to the host's log, as kodi::Log does but
// without formatting (no allocation). The host's interface stays valid until
// the library is unloaded, after the service (and its log route) has ended.
void ToHostLog(preview::LogLevel level, const char* message) {
  const AddonGlobalInterface* host = kodi::addon::CPrivateBase::m_interface;
  if (host == nullptr || host->toKodi == nullptr || host->toKodi->addon_log_msg == nullptr) return;
  host->toKodi->addon_log_msg(host->toKodi->kodiBase, HostLevel(level), message);
}

class ATTR_DLL_LOCAL Addon : public kodi::addon::CAddonBase {
 public:
  Addon() : service_(std::make_shared<preview::Service>(preview::AddonWarmPeriods(), ToHostLog)) {}
  ~Addon() override = default;

  ADDON_STATUS CreateInstance(const kodi::addon::IInstanceInfo& instance,
                              KODI_ADDON_INSTANCE_HDL& hdl) override {
    if (!instance.IsType(ADDON_INSTANCE_VFS)) return ADDON_STATUS_NOT_IMPLEMENTED;
    hdl = new preview::VFS(instance, service_);
    return ADDON_STATUS_OK;
  }

 private:
  // Shared with every VFS instance; outlives the Addon while an instance lives.
  std::shared_ptr<preview::Service> service_;
};

}  // namespace

// Where the dev kit's global accessors find the host's interface.
AddonGlobalInterface* kodi::addon::CPrivateBase::m_interface = nullptr;

extern "C" ATTR_DLL_EXPORT ADDON_STATUS ADDON_Create(KODI_HANDLE addon_interface) {
  using kodi::addon::CPrivateBase;
  CPrivateBase::m_interface = static_cast<AddonGlobalInterface*>(addon_interface);
  CPrivateBase::m_interface->addonBase = new Addon;
  return static_cast<kodi::addon::CAddonBase*>(CPrivateBase::m_interface->addonBase)->Create();
}

extern "C" ATTR_DLL_EXPORT const char* ADDON_GetTypeVersion(int type) {
  return preview::AddonTypeVersion(type);
}

extern "C" ATTR_DLL_EXPORT const char* ADDON_GetTypeMinVersion(int type) {
  return preview::AddonTypeMinVersion(type);
}
