// SPDX-License-Identifier: GPL-2.0-or-later
#include "host_standin/addon_host.h"

#include <stdexcept>

#include <kodi/versions.h>

#include "host_standin/host_core.h"

namespace hoststandin {

// The core is held by shared_ptr because CreateInstance also hands it to the VfsInstance objects
// it makes.
AddonHost::AddonHost(const std::string& so_path, KodiRelease host)
    : core_(std::make_shared<detail::HostCore>(so_path, host)) {}

// Calls Shutdown explicitly, so it runs now even if another shared_ptr still keeps the core alive.
AddonHost::~AddonHost() {
  core_->Shutdown();
}

std::string AddonHost::TypeVersion(int type) const {
  return core_->TypeVersion(type);
}

std::string AddonHost::TypeMinVersion(int type) const {
  return core_->TypeMinVersion(type);
}

// A null out throws before the core is asked for anything; a non-zero status is returned with *out
// untouched.
int AddonHost::CreateInstance(int type, std::unique_ptr<VfsInstance>* out) {
  if (out == nullptr) throw std::invalid_argument("CreateInstance needs an out parameter");
  detail::InstanceSlot* slot = nullptr;
  const int status = core_->CreateInstance(type, &slot);
  // An instance already in *out is destroyed only after the new one has been constructed.
  if (status == 0) out->reset(new VfsInstance(core_, slot));
  return status;
}

std::unique_ptr<VfsInstance> AddonHost::CreateVfs() {
  std::unique_ptr<VfsInstance> instance;
  const int status = CreateInstance(ADDON_INSTANCE_VFS, &instance);
  // Turns the status code into an exception, so callers never receive a null instance.
  if (status != 0) {
    throw std::runtime_error("create_instance for a VFS instance returned status " +
                             std::to_string(status));
  }
  return instance;
}

void AddonHost::DestroyAddon() {
  core_->DestroyAddon();
}

std::vector<LogEntry> AddonHost::Log() const {
  return core_->Log();
}

}  // namespace hoststandin
