// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The state behind AddonHost and its VfsInstance objects: the loaded library,
// the host's side of the dev kit's C interface and one slot per instance.
// Shared (by shared_ptr) so that instances can outlive the AddonHost object
// without touching freed memory.

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kodi/c-api/addon-instance/vfs.h>
#include <kodi/c-api/addon_base.h>

#include "host_standin/addon_host.h"

namespace hoststandin::detail {

// Everything the host allocates for one instance; addresses stay fixed while
// the slot lives, because the add-on keeps pointers into it.
struct InstanceSlot {
  KODI_ADDON_INSTANCE_INFO info{};
  KODI_ADDON_INSTANCE_FUNC functions{};  // filled by the dev kit (setting changes)
  KODI_ADDON_INSTANCE_STRUCT instance{};
  AddonProps_VFSEntry props{};
  AddonToKodiFuncTable_VFSEntry to_kodi{};
  KodiToAddonFuncTable_VFSEntry to_addon{};  // filled by the dev kit (CInstanceVFS)
  AddonInstance_VFSEntry vfs{};
  std::atomic<bool> alive{false};
};

class HostCore {
 public:
  // Loads, checks and creates the add-on; throws std::runtime_error.
  HostCore(const std::string& so_path, KodiRelease host);
  ~HostCore();
  HostCore(const HostCore&) = delete;
  HostCore& operator=(const HostCore&) = delete;

  std::string TypeVersion(int type) const;
  std::string TypeMinVersion(int type) const;

  // Returns the add-on's status; *slot is set to a live slot on success.
  int CreateInstance(int type, InstanceSlot** slot);
  // Destroys the instance (if still alive) and frees its slot.
  void ReleaseInstance(InstanceSlot* slot);
  void DestroyAddon();
  // Destroys live instances, then the add-on, then unloads the library.
  void Shutdown();

  // Keeps the newest kMaxLogEntries messages, so a long run's debug output
  // does not grow the host without bound.
  static constexpr size_t kMaxLogEntries = 4096;
  void AddLog(int level, const char* text);
  std::vector<LogEntry> Log() const;

  const std::string& addon_dir() const { return addon_dir_; }
  KodiRelease host() const { return host_; }

 private:
  using CreateFn = ADDON_STATUS (*)(void*);
  using VersionFn = const char* (*)(int);

  void* Resolve(const char* name);
  void CheckManifest() const;
  void CheckApiVersions();
  void CreateAddon();
  void DestroyInstanceLocked(InstanceSlot* slot);
  void DestroyAddonLocked();
  void UnloadLocked();

  const std::string so_path_;
  const std::string addon_dir_;
  const KodiRelease host_;

  void* library_ = nullptr;
  CreateFn create_ = nullptr;
  VersionFn type_version_ = nullptr;
  VersionFn type_min_version_ = nullptr;

  // The host side of the C interface; lives until after the library is
  // unloaded, since the add-on keeps a pointer to it in a static.
  AddonToKodiFuncTable_kodi_addon kodi_addon_{};
  AddonToKodiFuncTable_Addon to_kodi_{};
  KodiToAddonFuncTable_Addon to_addon_{};  // filled by the dev kit (CAddonBase)
  AddonGlobalInterface interface_{};
  KODI_ADDON_INSTANCE_FUNC_CB instance_callbacks_{};

  std::mutex lifecycle_mutex_;  // instance creation/destruction, add-on teardown
  bool addon_alive_ = false;
  bool any_instance_created_ = false;
  std::list<std::unique_ptr<InstanceSlot>> slots_;

  mutable std::mutex log_mutex_;
  std::deque<LogEntry> log_;  // the newest kMaxLogEntries messages
};

}  // namespace hoststandin::detail
