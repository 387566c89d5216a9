// SPDX-License-Identifier: GPL-2.0-or-later
#include "host_standin/host_core.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

// Only for the instance base class: instances that outlive the add-on object
// are deleted through its virtual destructor, as the dev kit itself does.
#include <kodi/AddonBase.h>

#include "host_standin/host_versions.h"
#include "host_standin/kodi_callbacks.h"

namespace hoststandin::detail {
namespace {

// The dev kit keeps the host interface in a static of the library, so one
// library can serve only one host at a time. dlopen answers the same handle
// for the same file, which identifies it.
std::mutex registry_mutex;
std::set<void*> loaded_libraries;

std::string DirectoryOf(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return absolute.parent_path().string();
}

}  // namespace

HostCore::HostCore(const std::string& so_path, KodiRelease host)
    : so_path_(so_path), addon_dir_(DirectoryOf(so_path)), host_(host) {
  CheckManifest();
  {
    // Held across dlopen and registration so that a concurrent unload of the
    // same library cannot interleave.
    std::lock_guard<std::mutex> lock(registry_mutex);
    library_ = dlopen(so_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
      const char* why = dlerror();
      throw std::runtime_error("cannot load add-on library '" + so_path_ +
                               "': " + (why != nullptr ? why : "unknown error"));
    }
    if (!loaded_libraries.insert(library_).second) {
      dlclose(library_);
      library_ = nullptr;
      throw std::runtime_error("add-on library '" + so_path_ +
                               "' is already loaded by another AddonHost in this process");
    }
  }
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  try {
    create_ = reinterpret_cast<CreateFn>(Resolve("ADDON_Create"));
    type_version_ = reinterpret_cast<VersionFn>(Resolve("ADDON_GetTypeVersion"));
    type_min_version_ = reinterpret_cast<VersionFn>(Resolve("ADDON_GetTypeMinVersion"));
    CheckApiVersions();
    CreateAddon();
  } catch (...) {
    DestroyAddonLocked();
    UnloadLocked();
    throw;
  }
}

HostCore::~HostCore() {
  Shutdown();
}

void* HostCore::Resolve(const char* name) {
  dlerror();
  void* symbol = dlsym(library_, name);
  if (symbol == nullptr) {
    throw std::runtime_error("add-on library '" + so_path_ + "' does not export " + name);
  }
  return symbol;
}

// Kodi refuses to install an add-on whose manifest imports an interface version
// it does not have; the stand-in checks it when the library lies in an add-on
// folder, as Kodi finds it.
void HostCore::CheckManifest() const {
  std::ifstream file(addon_dir_ + "/addon.xml", std::ios::binary);
  if (!file) return;
  const std::string manifest((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  const std::string problem = CheckManifestImports(host_, manifest);
  if (!problem.empty()) {
    throw std::runtime_error("add-on '" + addon_dir_ + "': " + problem);
  }
}

// Kodi asks for the global types and for the instance type of the extension
// point (VFS) before it creates the add-on, and refuses incompatible ones.
void HostCore::CheckApiVersions() {
  std::vector<int> types;
  for (int type = ADDON_GLOBAL_MAIN; type <= ADDON_GLOBAL_MAX; ++type) types.push_back(type);
  types.push_back(ADDON_INSTANCE_VFS);
  for (int type : types) {
    const std::string problem =
        CheckApiVersion(host_, type, TypeVersion(type), TypeMinVersion(type));
    if (!problem.empty()) {
      throw std::runtime_error("add-on library '" + so_path_ + "': " + problem);
    }
  }
}

void HostCore::CreateAddon() {
  FillAddonCallbacks(this, &to_kodi_, &kodi_addon_);
  FillInstanceCallbacks(&instance_callbacks_);
  interface_.firstKodiInstance = nullptr;
  interface_.addonBase = nullptr;
  interface_.globalSingleInstance = nullptr;
  interface_.toKodi = &to_kodi_;
  interface_.toAddon = &to_addon_;

  const int status = create_(&interface_);
  addon_alive_ = interface_.addonBase != nullptr && to_addon_.destroy != nullptr;
  if (status != ADDON_STATUS_OK) {
    throw std::runtime_error("ADDON_Create of '" + so_path_ + "' returned status " +
                             std::to_string(status));
  }
  if (!addon_alive_ || to_addon_.create_instance == nullptr ||
      to_addon_.destroy_instance == nullptr) {
    throw std::runtime_error("ADDON_Create of '" + so_path_ +
                             "' did not register an add-on object and its callback table");
  }
}

std::string HostCore::TypeVersion(int type) const {
  if (library_ == nullptr) throw std::logic_error("add-on library is not loaded");
  const char* version = type_version_(type);
  return version != nullptr ? version : "";
}

std::string HostCore::TypeMinVersion(int type) const {
  if (library_ == nullptr) throw std::logic_error("add-on library is not loaded");
  const char* version = type_min_version_(type);
  return version != nullptr ? version : "";
}

int HostCore::CreateInstance(int type, InstanceSlot** out) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!addon_alive_) throw std::logic_error("the add-on object was destroyed; no new instances");

  auto slot = std::make_unique<InstanceSlot>();
  slot->info.type = type;
  slot->info.number = 0;
  slot->info.id = "";
  slot->info.version = HostTypeVersion(host_, type);
  slot->info.kodi = slot.get();
  slot->info.parent = nullptr;
  slot->info.first_instance = !any_instance_created_;
  slot->info.functions = &instance_callbacks_;
  slot->instance.info = &slot->info;
  slot->instance.hdl = nullptr;
  slot->instance.functions = &slot->functions;
  if (type == ADDON_INSTANCE_VFS) {
    slot->to_kodi.kodiInstance = slot.get();
    slot->vfs.props = &slot->props;
    slot->vfs.toKodi = &slot->to_kodi;
    slot->vfs.toAddon = &slot->to_addon;
    slot->instance.vfs = &slot->vfs;
  } else {
    slot->instance.dummy = nullptr;
  }
  any_instance_created_ = true;

  const int status = to_addon_.create_instance(interface_.addonBase, &slot->instance);
  if (status != ADDON_STATUS_OK || slot->instance.hdl == nullptr) {
    if (slot->instance.hdl != nullptr) {
      to_addon_.destroy_instance(interface_.addonBase, &slot->instance);
    }
    return status != ADDON_STATUS_OK ? status : ADDON_STATUS_PERMANENT_FAILURE;
  }
  slot->alive = true;
  *out = slot.get();
  slots_.push_back(std::move(slot));
  return ADDON_STATUS_OK;
}

void HostCore::ReleaseInstance(InstanceSlot* slot) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  DestroyInstanceLocked(slot);
  slots_.remove_if([slot](const std::unique_ptr<InstanceSlot>& s) { return s.get() == slot; });
}

void HostCore::DestroyInstanceLocked(InstanceSlot* slot) {
  if (!slot->alive) return;
  if (addon_alive_) {
    to_addon_.destroy_instance(interface_.addonBase, &slot->instance);
  } else if (slot->instance.hdl != nullptr) {
    // The dev kit's destroy_instance calls into the add-on object, which is
    // gone; what remains of it is deleting the instance.
    delete static_cast<kodi::addon::IAddonInstance*>(slot->instance.hdl);
  }
  slot->instance.hdl = nullptr;
  slot->alive = false;
}

void HostCore::DestroyAddon() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  DestroyAddonLocked();
}

void HostCore::DestroyAddonLocked() {
  if (!addon_alive_) return;
  to_addon_.destroy(interface_.addonBase);
  interface_.addonBase = nullptr;
  addon_alive_ = false;
}

void HostCore::Shutdown() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  for (auto& slot : slots_) DestroyInstanceLocked(slot.get());
  DestroyAddonLocked();
  UnloadLocked();
}

void HostCore::UnloadLocked() {
  if (library_ == nullptr) return;
  std::lock_guard<std::mutex> lock(registry_mutex);
  loaded_libraries.erase(library_);
  dlclose(library_);
  library_ = nullptr;
}

void HostCore::AddLog(int level, const char* text) {
  const char* message = text != nullptr ? text : "";
  if (level >= ADDON_LOG_ERROR) std::fprintf(stderr, "[add-on log %d] %s\n", level, message);
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (log_.size() == kMaxLogEntries) log_.pop_front();
  log_.push_back(LogEntry{level, message});
}

std::vector<LogEntry> HostCore::Log() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return std::vector<LogEntry>(log_.begin(), log_.end());
}

}  // namespace hoststandin::detail
