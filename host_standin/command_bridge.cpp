// SPDX-License-Identifier: GPL-2.0-or-later
#include "host_standin/command_bridge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "host_standin/addon_host.h"

// Flattens the C++ host classes into four C functions around one opaque handle, which owns a host
// and the VFS instance created from it. Load builds the pair, command borrows the instance for one
// open, read and close, and the reply travels in a malloc'd buffer that the caller gives back.
// Load and command turn exceptions into a return value plus text in the caller's buffer, because
// an exception must not unwind into a C caller.
#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

struct velmorin_bridge {
  // Declared in this order so the instance is destroyed before the host.
  std::unique_ptr<hoststandin::AddonHost> host;
  std::unique_ptr<hoststandin::VfsInstance> vfs;
};

namespace {

// Copies at most error_size - 1 bytes so the terminator fits: with error_size 8, "null argument"
// becomes "null ar". The zero test also keeps error_size - 1 from wrapping around.
void WriteError(const char* text, char* error, size_t error_size) {
  if (error == nullptr || error_size == 0) return;
  const size_t n = std::min(std::strlen(text), error_size - 1);
  std::memcpy(error, text, n);
  error[n] = '\0';
}

}  // namespace

BRIDGE_EXPORT velmorin_bridge* velmorin_bridge_load(const char* so_path, char* error,
                                                    size_t error_size) {
  if (so_path == nullptr) {
    WriteError("no library path", error, error_size);
    return nullptr;
  }
  try {
    // Ownership stays with the unique_ptr until release(), so a throw from either step below
    // destroys whatever was already built.
    auto bridge = std::make_unique<velmorin_bridge>();
    bridge->host = std::make_unique<hoststandin::AddonHost>(so_path);
    bridge->vfs = bridge->host->CreateVfs();
    return bridge.release();
  } catch (const std::exception& e) {
    WriteError(e.what(), error, error_size);
  } catch (...) {
    WriteError("unknown error while loading the add-on", error, error_size);
  }
  return nullptr;
}

BRIDGE_EXPORT int velmorin_bridge_command(velmorin_bridge* bridge, const char* url,
                                          unsigned char** reply, size_t* length, char* error,
                                          size_t error_size) {
  if (bridge == nullptr || url == nullptr || reply == nullptr || length == nullptr) {
    WriteError("null argument", error, error_size);
    return -1;
  }
  *reply = nullptr;
  *length = 0;
  try {
    const std::optional<std::string> answer = bridge->vfs->Command(url);
    if (!answer) return 0;
    // The extra byte keeps the request above zero for an empty reply; malloc(0) may answer null,
    // which would read as out of memory.
    auto* bytes = static_cast<unsigned char*>(std::malloc(answer->size() + 1));
    if (bytes == nullptr) {
      WriteError("out of memory", error, error_size);
      return -1;
    }
    std::memcpy(bytes, answer->data(), answer->size());
    *reply = bytes;
    *length = answer->size();
    return 1;
  } catch (const std::exception& e) {
    WriteError(e.what(), error, error_size);
  } catch (...) {
    WriteError("unknown error", error, error_size);
  }
  return -1;
}

BRIDGE_EXPORT void velmorin_bridge_free(unsigned char* reply) {
  std::free(reply);
}

BRIDGE_EXPORT void velmorin_bridge_unload(velmorin_bridge* bridge) {
  delete bridge;
}
