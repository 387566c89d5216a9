// SPDX-License-Identifier: GPL-2.0-or-later
#include <stdexcept>
#include <utility>

#include "host_standin/addon_host.h"
#include "host_standin/host_core.h"
#include "host_standin/vfs_url.h"

namespace hoststandin {
namespace {

// Kodi's file layer reads add-on files in chunks of this size.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

VfsInstance::VfsInstance(std::shared_ptr<detail::HostCore> core, detail::InstanceSlot* slot)
    : core_(std::move(core)), slot_(slot) {}

VfsInstance::~VfsInstance() {
  // The shared core_ keeps the HostCore alive until this call, so an instance may be destroyed
  // after its AddonHost.
  core_->ReleaseInstance(slot_);
}

// Gate for every call into the add-on: throws std::logic_error once the slot is no longer alive or
// when the add-on left open null, which marks an instance of another type.
const detail::InstanceSlot& VfsInstance::Live() const {
  if (!slot_->alive) throw std::logic_error("VFS instance used after its AddonHost was destroyed");
  if (slot_->to_addon.open == nullptr) {
    throw std::logic_error("instance of type " + std::to_string(slot_->info.type) +
                           " has no VFS function table");
  }
  return *slot_;
}

void* VfsInstance::Open(const std::string& url) {
  const detail::InstanceSlot& slot = Live();
  // The record lives on this stack frame, so the strings handed to the add-on are valid only until
  // open returns.
  detail::OwnedVfsUrl record(url);
  return slot.to_addon.open(&slot.vfs, record.get());
}

int64_t VfsInstance::Read(void* handle, uint8_t* buf, size_t n) {
  const detail::InstanceSlot& slot = Live();
  return slot.to_addon.read(&slot.vfs, handle, buf, n);
}

int64_t VfsInstance::GetLength(void* handle) {
  const detail::InstanceSlot& slot = Live();
  return slot.to_addon.get_length(&slot.vfs, handle);
}

int64_t VfsInstance::GetPosition(void* handle) {
  const detail::InstanceSlot& slot = Live();
  return slot.to_addon.get_position(&slot.vfs, handle);
}

int64_t VfsInstance::Seek(void* handle, int64_t pos, int whence) {
  const detail::InstanceSlot& slot = Live();
  return slot.to_addon.seek(&slot.vfs, handle, pos, whence);
}

bool VfsInstance::Close(void* handle) {
  const detail::InstanceSlot& slot = Live();
  return slot.to_addon.close(&slot.vfs, handle);
}

bool VfsInstance::SeekPossible(void* handle) {
  const detail::InstanceSlot& slot = Live();
  return slot.to_addon.io_control_get_seek_possible(&slot.vfs, handle);
}

// Runs one command as open, read to the end, close. A refused open gives nullopt, while an opened
// but empty reply gives an empty string. Short reads are fine, as only 0 ends the loop: 150,000
// bytes may arrive as 65,536, 65,536 and 18,928, then 0.
std::optional<std::string> VfsInstance::Command(const std::string& url) {
  void* handle = Open(url);
  if (handle == nullptr) return std::nullopt;
  std::string reply;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const int64_t got = Read(handle, reinterpret_cast<uint8_t*>(chunk.data()), chunk.size());
    // Checked before the append, which would otherwise read past chunk. The handle has no owner
    // object, so it is closed by hand before the throw.
    if (got < 0 || got > static_cast<int64_t>(chunk.size())) {
      Close(handle);
      throw std::runtime_error("read of '" + url + "' answered " + std::to_string(got) +
                               " for a request of " + std::to_string(chunk.size()) + " bytes");
    }
    if (got == 0) break;
    reply.append(chunk.data(), static_cast<size_t>(got));
  }
  Close(handle);
  return reply;
}

}  // namespace hoststandin
