// SPDX-License-Identifier: GPL-2.0-or-later
// The add-on's entry: the three exported functions (made by the dev kit's
// ADDONCREATOR), the Addon object and its one shared preview service.
#include <memory>

#include <kodi/AddonBase.h>

#include "addon/vfs.h"
#include "protocol/service.h"

namespace {

class ATTR_DLL_LOCAL Addon : public kodi::addon::CAddonBase {
 public:
  Addon() : service_(std::make_shared<preview::Service>()) {}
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

ADDONCREATOR(Addon)
