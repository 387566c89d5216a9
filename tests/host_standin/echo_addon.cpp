// SPDX-License-Identifier: GPL-2.0-or-later
// A minimal VFS add-on made with the dev kit, for testing the host stand-in.
// The URL's host part picks what an open does:
//   fields/...    reply: the VFSURL fields, one per line
//   big/<n>       reply: n bytes, byte i = i % 251
//   log/<text>    logs "echo: <text>" as a warning; reply "logged"
//   paths/...     reply: what the host callbacks answered, one per line
//   fail/...      the open fails
//   readerror/... every read answers -1
//   overread/...  every read answers one byte more than asked (writing nothing)
//   anything else reply: the whole URL
#include <algorithm>
#include <cstdio>
#include <string>

#include <kodi/addon-instance/VFS.h>

namespace {

// Serves canned replies through Kodi's VFS interface. EchoAddon hands out EchoVfs instances, whose
// Open builds the complete reply in an EchoFile and returns it as the handle; Read, Seek,
// GetLength and GetPosition then work on that object alone until Close deletes it. Failing reads
// are chosen at open time as well, through the file's mode. Read and Seek keep the position
// between 0 and the data size, and the arithmetic in Read depends on that.
struct EchoFile {
  enum class Mode { kNormal, kReadError, kOverread } mode = Mode::kNormal;
  std::string data;
  size_t position = 0;
};

class ATTR_DLL_LOCAL EchoVfs : public kodi::addon::CInstanceVFS {
 public:
  explicit EchoVfs(const kodi::addon::IInstanceInfo& instance)
      : CInstanceVFS(instance), first_instance_(instance.FirstInstance()) {}
  // Pairs with the line EchoAddon logs, so the log shows in which order instance and add-on object
  // went.
  ~EchoVfs() override { kodi::Log(ADDON_LOG_INFO, "echo: instance destroyed"); }

  kodi::addon::VFSFileHandle Open(const kodi::addon::VFSUrl& url) override {
    const std::string host = url.GetHostname();
    // Decided before the allocation, so a failed open leaves nothing for Close to free.
    if (host == "fail") return nullptr;
    auto* file = new EchoFile;
    if (host == "fields") {
      file->data = url.GetURL() + "\n" + url.GetDomain() + "\n" + url.GetHostname() + "\n" +
                   url.GetFilename() + "\n" + std::to_string(url.GetPort()) + "\n" +
                   url.GetOptions() + "\n" + url.GetUsername() + "\n" + url.GetPassword() + "\n" +
                   url.GetRedacted() + "\n" + url.GetSharename() + "\n" + url.GetProtocol();
    } else if (host == "big") {
      const size_t n = std::stoul(url.GetFilename());
      file->data.resize(n);
      // The period of 251 does not divide common block sizes, so a misplaced block shows: byte 250
      // is 250, byte 251 is 0 again, and byte 256 is 5, not 0.
      for (size_t i = 0; i < n; ++i) file->data[i] = static_cast<char>(i % 251);
    } else if (host == "log") {
      kodi::Log(ADDON_LOG_WARNING, "echo: %s", url.GetFilename().c_str());
      file->data = "logged";
    } else if (host == "paths") {
      file->data = Paths();
    } else if (host == "readerror") {
      // Data stays empty in both failing modes, so GetLength answers 0 although the open succeeds.
      file->mode = EchoFile::Mode::kReadError;
    } else if (host == "overread") {
      file->mode = EchoFile::Mode::kOverread;
    } else {
      file->data = url.GetURL();
    }
    return file;
  }

  bool Close(kodi::addon::VFSFileHandle context) override {
    delete static_cast<EchoFile*>(context);
    return true;
  }

  ssize_t Read(kodi::addon::VFSFileHandle context, uint8_t* buffer, size_t count) override {
    auto* file = static_cast<EchoFile*>(context);
    if (file->mode == EchoFile::Mode::kReadError) return -1;
    // Asked for 4096 bytes, this answers 4097 with the buffer and the position untouched.
    if (file->mode == EchoFile::Mode::kOverread) return static_cast<ssize_t>(count + 1);
    // Cannot wrap below zero, since the position never passes the size. With big/300 and reads of
    // 256 the answers are 256, 44 and then 0, which marks the end.
    const size_t n = std::min(count, file->data.size() - file->position);
    std::copy_n(file->data.data() + file->position, n, buffer);
    file->position += n;
    return static_cast<ssize_t>(n);
  }

  int64_t GetLength(kodi::addon::VFSFileHandle context) override {
    return static_cast<int64_t>(static_cast<EchoFile*>(context)->data.size());
  }

  int64_t GetPosition(kodi::addon::VFSFileHandle context) override {
    return static_cast<int64_t>(static_cast<EchoFile*>(context)->position);
  }

  int64_t Seek(kodi::addon::VFSFileHandle context, int64_t position, int whence) override {
    auto* file = static_cast<EchoFile*>(context);
    // Stays 0 for SEEK_SET, and for a whence that is neither SEEK_CUR nor SEEK_END.
    int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<int64_t>(file->position);
    if (whence == SEEK_END) base = static_cast<int64_t>(file->data.size());
    const int64_t target = base + position;
    // The end itself is a valid target. With 10 bytes, -3 from SEEK_END gives 7 and 0 gives 10,
    // while 1 is refused and the old position kept.
    if (target < 0 || target > static_cast<int64_t>(file->data.size())) return -1;
    file->position = static_cast<size_t>(target);
    return target;
  }

  bool IoControlGetSeekPossible(kodi::addon::VFSFileHandle) override { return true; }

 private:
  std::string Paths() {
    std::string text, setting_string;
    bool setting_bool = false;
    int setting_int = 0;
    float setting_float = 0;
    text += kodi::addon::GetAddonPath() + "\n";
    text += kodi::addon::GetLibPath() + "\n";
    text += kodi::addon::GetUserPath() + "\n";
    text += kodi::addon::GetTempPath() + "\n";
    // Each call's success prints as 1 or 0, so the six answers form one line of six digits; the
    // values fetched are not part of the reply.
    text += std::to_string(kodi::addon::CheckSettingString("s", setting_string)) +
            std::to_string(kodi::addon::CheckSettingBoolean("b", setting_bool)) +
            std::to_string(kodi::addon::CheckSettingInt("i", setting_int)) +
            std::to_string(kodi::addon::CheckSettingFloat("f", setting_float)) +
            std::to_string(CheckInstanceSettingString("s", setting_string)) +
            std::to_string(CheckInstanceSettingInt("i", setting_int)) + "\n";
    text += kodi::addon::GetLocalizedString(30000, "default") + "\n";
    text += kodi::addon::GetAddonInfo("path") + "\n";
    text += kodi::addon::GetKodiTypeVersion(ADDON_INSTANCE_VFS) + "\n";
    text += GetInstanceUserPath() + "\n";
    text += GetInstanceAPIVersion() + "\n";
    text += std::to_string(first_instance_);
    return text;
  }

  // Taken from the instance info at construction, as Paths runs later, when that info is no longer
  // at hand.
  bool first_instance_;
};

class ATTR_DLL_LOCAL EchoAddon : public kodi::addon::CAddonBase {
 public:
  ~EchoAddon() override { kodi::Log(ADDON_LOG_INFO, "echo: addon destroyed"); }

  ADDON_STATUS CreateInstance(const kodi::addon::IInstanceInfo& instance,
                              KODI_ADDON_INSTANCE_HDL& hdl) override {
    if (instance.IsType(ADDON_INSTANCE_VFS)) {
      // Ownership passes to the dev kit through hdl; EchoAddon keeps no pointer of its own.
      hdl = new EchoVfs(instance);
      return ADDON_STATUS_OK;
    }
    // Reports success without an instance: the dev kit logs and refuses it.
    if (instance.IsType(ADDON_INSTANCE_IMAGEDECODER)) return ADDON_STATUS_OK;
    return ADDON_STATUS_NOT_IMPLEMENTED;
  }
};

}  // namespace

// Defines the exported C entry points that create EchoAddon, so it stands outside the unnamed
// namespace and appears once in the library.
ADDONCREATOR(EchoAddon)
