// SPDX-License-Identifier: GPL-2.0-or-later
#include "addon/vfs.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "addon/response_file.h"

namespace preview {

VFS::VFS(const kodi::addon::IInstanceInfo& instance, std::shared_ptr<Service> service)
    : kodi::addon::CInstanceVFS(instance), service_(std::move(service)) {}

kodi::addon::VFSFileHandle VFS::Open(const kodi::addon::VFSUrl& url) {
  try {
    auto file = std::make_unique<ResponseFile>();
    // The host hands over the whole URL, scheme included, verbatim.
    file->reply = service_->HandleCommand(url.GetURL());
    file->position = 0;
    return file.release();
  } catch (...) {
    // Out of memory or a thread that cannot be started: the host sees a failed
    // open and later commands still work.
    return nullptr;
  }
}

bool VFS::Close(kodi::addon::VFSFileHandle context) {
  delete static_cast<ResponseFile*>(context);
  return true;
}

ssize_t VFS::Read(kodi::addon::VFSFileHandle context, uint8_t* buffer, size_t count) {
  auto* file = static_cast<ResponseFile*>(context);
  if (file == nullptr || (buffer == nullptr && count != 0)) return -1;
  const uint64_t left = static_cast<uint64_t>(file->reply.size()) - file->position;
  const uint64_t n = std::min<uint64_t>(left, count);
  if (n != 0) std::memcpy(buffer, file->reply.data() + file->position, n);
  file->position += n;
  return static_cast<ssize_t>(n);
}

int64_t VFS::GetLength(kodi::addon::VFSFileHandle context) {
  const auto* file = static_cast<const ResponseFile*>(context);
  return file == nullptr ? 0 : static_cast<int64_t>(file->reply.size());
}

int64_t VFS::GetPosition(kodi::addon::VFSFileHandle context) {
  const auto* file = static_cast<const ResponseFile*>(context);
  return file == nullptr ? 0 : static_cast<int64_t>(file->position);
}

}  // namespace preview
