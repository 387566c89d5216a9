// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// A small stand-in for the Kodi host: it loads a binary VFS add-on library the
// way Kodi does (as Kodi 22, or as Kodi 20 and 21), builds the host side of the dev kit's C
// interface, and drives the add-on's VFS instances through their C function tables.
//
// Lifecycle: the AddonHost constructor checks the manifest's interface imports
// when the library lies in an add-on folder (an addon.xml beside it), loads the
// library, checks its API versions as Kodi does and calls ADDON_Create. Instances are created
// through the add-on's create_instance and destroyed with their VfsInstance object. DestroyAddon()
// destroys the add-on object early (instances may outlive it); ~AddonHost() destroys the remaining
// instances, then the add-on, then unloads the library. A VfsInstance that outlives its AddonHost
// is inert: its calls throw std::logic_error.
//
// Only one AddonHost may have a given library loaded at a time (the dev kit
// keeps the host interface in a static of the library).
//
// Calls on VfsInstance objects are not serialised by the stand-in: several
// threads may drive instances at once, as the real host does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hoststandin {

namespace detail {
class HostCore;
struct InstanceSlot;
}  // namespace detail

// One message the add-on (or the dev kit inside it) sent to the host's log.
struct LogEntry {
  int level;  // ADDON_LOG: 0 debug, 1 info, 2 warning, 3 error, 4 fatal
  std::string text;
};

// The Kodi release whose interface versions the stand-in has: Kodi 22 (main
// interface 2.0.4, minimum 2.0.3), or Kodi 20 and 21 (main 2.0.2, minimum 2.0.0,
// the versions of Debian's dev kit).
enum class KodiRelease { kKodi22, kKodi20And21 };

class VfsInstance;

class AddonHost {
 public:
  // Loads the library and creates the add-on. Throws std::runtime_error with a
  // clear message when the library cannot be loaded, an entry point is
  // missing, a manifest import or an API version is incompatible, or
  // ADDON_Create fails.
  explicit AddonHost(const std::string& so_path, KodiRelease host = KodiRelease::kKodi22);
  ~AddonHost();
  AddonHost(const AddonHost&) = delete;
  AddonHost& operator=(const AddonHost&) = delete;

  // The add-on's answers to ADDON_GetTypeVersion / ADDON_GetTypeMinVersion
  // ("" when it answers a null pointer).
  std::string TypeVersion(int type) const;
  std::string TypeMinVersion(int type) const;

  // Asks the add-on for an instance of the given type and returns the status
  // code (0 = success); *out is set only on success. For types other than 110
  // the instance has no VFS table and its VFS calls throw std::logic_error.
  // Throws std::logic_error after DestroyAddon().
  int CreateInstance(int type, std::unique_ptr<VfsInstance>* out);
  // A VFS instance (type 110); throws std::runtime_error if the status is not 0.
  std::unique_ptr<VfsInstance> CreateVfs();

  // Destroys the add-on object now. Live instances stay usable; destroying
  // them later deletes them without the add-on object.
  void DestroyAddon();

  // What the add-on logged so far, in order: the newest 4,096 messages.
  std::vector<LogEntry> Log() const;

 private:
  std::shared_ptr<detail::HostCore> core_;
};

class VfsInstance {
 public:
  ~VfsInstance();  // destroys the instance through the add-on
  VfsInstance(const VfsInstance&) = delete;
  VfsInstance& operator=(const VfsInstance&) = delete;

  // open with a VFSURL whose url field is the whole URL; raw handle or nullptr.
  void* Open(const std::string& url);
  int64_t Read(void* handle, uint8_t* buf, size_t n);
  int64_t GetLength(void* handle);
  int64_t GetPosition(void* handle);
  int64_t Seek(void* handle, int64_t pos, int whence);
  bool Close(void* handle);
  bool SeekPossible(void* handle);

  // Opens the URL, reads everything in 64 KiB chunks as Kodi does, closes.
  // nullopt when the open failed; throws std::runtime_error when a read fails
  // or answers more bytes than asked for.
  std::optional<std::string> Command(const std::string& url);

 private:
  friend class AddonHost;
  VfsInstance(std::shared_ptr<detail::HostCore> core, detail::InstanceSlot* slot);
  const detail::InstanceSlot& Live() const;

  std::shared_ptr<detail::HostCore> core_;
  detail::InstanceSlot* slot_;
};

}  // namespace hoststandin
