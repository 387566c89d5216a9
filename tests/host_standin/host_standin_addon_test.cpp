// SPDX-License-Identifier: GPL-2.0-or-later
// The host stand-in loading the real add-on library.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <kodi/versions.h>

#include "host_standin/addon_host.h"
#include "protocol/replies.h"

namespace {

using hoststandin::AddonHost;
using hoststandin::VfsInstance;

const std::string kScheme(preview::kSchemePrefix);
const std::string kCapabilities1 =
    "{\"protocol\":1,\"session_protocol\":2,\"codecs\":[\"h264\",\"hevc\"],\"max_width\":384,"
    "\"max_height\":216,\"experimental\":true}\n";
const std::string kCapabilities2 =
    "{\"protocol\":2,\"persistent\":true,\"indexed_io\":true,\"prepare\":true,"
    "\"index_lease\":true,\"experimental\":true}\n";

class HostStandinAddon : public testing::Test {
 protected:
  AddonHost host_{HOST_STANDIN_ADDON_PATH};
};

// The add-on answers the version constants of the dev kit it is built with,
// for the types it uses; the host asks these before creating it.
TEST_F(HostStandinAddon, AnswersTypeVersionsOfItsDevKit) {
  struct Case {
    int type;
    std::string version, min_version;
  };
  const Case cases[] = {
      {ADDON_GLOBAL_MAIN, ADDON_GLOBAL_VERSION_MAIN, ADDON_GLOBAL_VERSION_MAIN_MIN},
      {ADDON_GLOBAL_GUI, "0.0.0", ADDON_GLOBAL_VERSION_GUI_MIN},
      {ADDON_GLOBAL_AUDIOENGINE, "0.0.0", ADDON_GLOBAL_VERSION_AUDIOENGINE_MIN},
      {ADDON_GLOBAL_GENERAL, "0.0.0", ADDON_GLOBAL_VERSION_GENERAL_MIN},
      {ADDON_GLOBAL_NETWORK, "0.0.0", ADDON_GLOBAL_VERSION_NETWORK_MIN},
      {ADDON_GLOBAL_FILESYSTEM, "0.0.0", ADDON_GLOBAL_VERSION_FILESYSTEM_MIN},
      {ADDON_GLOBAL_TOOLS, "0.0.0", ADDON_GLOBAL_VERSION_TOOLS_MIN},
      {ADDON_INSTANCE_VFS, ADDON_INSTANCE_VERSION_VFS, ADDON_INSTANCE_VERSION_VFS_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_.TypeVersion(c.type), c.version) << "type " << c.type;
    EXPECT_EQ(host_.TypeMinVersion(c.type), c.min_version) << "type " << c.type;
  }
}

TEST_F(HostStandinAddon, AnswersBothCapabilityDocuments) {
  auto vfs = host_.CreateVfs();
  EXPECT_EQ(vfs->Command(kScheme + "capabilities/"), kCapabilities1);
  EXPECT_EQ(vfs->Command(kScheme + "session/capabilities/"), kCapabilities2);
  EXPECT_EQ(kCapabilities1.size(), 114u);
  EXPECT_EQ(kCapabilities2.size(), 105u);
  // A malformed command still opens; its reply says so.
  EXPECT_EQ(vfs->Command("other://capabilities/"), "invalid\n");
}

TEST_F(HostStandinAddon, RefusesOtherInstanceTypes) {
  std::unique_ptr<VfsInstance> out;
  EXPECT_EQ(host_.CreateInstance(ADDON_INSTANCE_VISUALIZATION, &out), 6);
  EXPECT_EQ(out, nullptr);
}

TEST_F(HostStandinAddon, ReplyHandleIsSequentialOnly) {
  auto vfs = host_.CreateVfs();
  void* handle = vfs->Open(kScheme + "capabilities/");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vfs->GetLength(handle), 114);
  uint8_t buf[10];
  EXPECT_EQ(vfs->Read(handle, buf, sizeof buf), 10);
  EXPECT_FALSE(vfs->SeekPossible(handle));
  for (int whence : {SEEK_SET, SEEK_CUR, SEEK_END}) {
    EXPECT_EQ(vfs->Seek(handle, 0, whence), -1);
    EXPECT_EQ(vfs->GetPosition(handle), 10);
  }
  EXPECT_TRUE(vfs->Close(handle));
}

TEST_F(HostStandinAddon, TwoInstancesOutliveTheAddonObject) {
  auto first = host_.CreateVfs();
  auto second = host_.CreateVfs();
  EXPECT_EQ(first->Command(kScheme + "capabilities/"), kCapabilities1);
  EXPECT_EQ(second->Command(kScheme + "capabilities/"), kCapabilities1);
  host_.DestroyAddon();
  first.reset();
  EXPECT_EQ(second->Command(kScheme + "session/capabilities/"), kCapabilities2);
  EXPECT_EQ(second->Command(kScheme + "session/result/" + std::string(32, 'a')), "missing\n");
}

}  // namespace
