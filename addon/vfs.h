// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include <kodi/addon-instance/VFS.h>

#include "protocol/service.h"

namespace preview {

// A VFS instance of the add-on: every file opened through it is one command to
// the shared service, and the file's bytes are the reply. Everything not
// overridden keeps the dev kit's default answer (no seek, no write, no stat).
class ATTR_DLL_LOCAL VFS : public kodi::addon::CInstanceVFS {
 public:
  VFS(const kodi::addon::IInstanceInfo& instance, std::shared_ptr<Service> service);

  kodi::addon::VFSFileHandle Open(const kodi::addon::VFSUrl& url) override;
  bool Close(kodi::addon::VFSFileHandle context) override;
  ssize_t Read(kodi::addon::VFSFileHandle context, uint8_t* buffer, size_t count) override;
  int64_t GetLength(kodi::addon::VFSFileHandle context) override;
  int64_t GetPosition(kodi::addon::VFSFileHandle context) override;

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace preview
