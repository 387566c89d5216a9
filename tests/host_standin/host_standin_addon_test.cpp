// SPDX-License-Identifier: GPL-2.0-or-later
// The host stand-in loading the real add-on library.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <kodi/versions.h>

#include "host_standin/addon_host.h"
#include "protocol/replies.h"

namespace {

using hoststandin::AddonHost;
using hoststandin::KodiRelease;
using hoststandin::VfsInstance;

// Checks the built add-on libraries from the host's side: which Kodi release accepts which build,
// what the library reports about itself, and how its instances answer commands. The tests load a
// library through AddonHost, create a VFS instance from it and compare replies with exact strings.
// Tests on the fixture share one way of loading; the two that need a particular release construct
// their own host. Instances are released before the host that made them.
const std::string kScheme(preview::kSchemePrefix);
// Compared byte for byte, final newline included: 113 characters of JSON and the newline make the
// 114 that GetLength must announce. The second document has 104 and one, so 105.
const std::string kCapabilities1 =
    "{\"protocol\":1,\"session_protocol\":2,\"codecs\":[\"h264\",\"hevc\"],\"max_width\":384,"
    "\"max_height\":216,\"experimental\":true}\n";
const std::string kCapabilities2 =
    "{\"protocol\":2,\"persistent\":true,\"indexed_io\":true,\"prepare\":true,"
    "\"index_lease\":true,\"experimental\":true}\n";

// GoogleTest builds a new fixture object for each test, so every test starts with a freshly
// constructed host. Instances held in a test body are destroyed before host_, which is a member.
class HostStandinAddon : public testing::Test {
 protected:
  AddonHost host_{HOST_STANDIN_ADDON_PATH};
};

// The Kodi 20/21 build answers the version constants of the dev kit it is built
// with (Debian's Kodi 20.1 kit), for the types it uses; the host asks these
// before creating it.
TEST(HostStandinAddonKodi21, AnswersTypeVersionsOfItsDevKit) {
  AddonHost host(HOST_STANDIN_ADDON_KODI21_PATH, KodiRelease::kKodi20And21);
  struct Case {
    int type;
    std::string version, min_version;
  };
  // From GUI to tools the expected version is "0.0.0" while the minimum is still the kit's
  // constant, so the two queries must be checked separately.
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
    EXPECT_EQ(host.TypeVersion(c.type), c.version) << "type " << c.type;
    EXPECT_EQ(host.TypeMinVersion(c.type), c.min_version) << "type " << c.type;
  }
  // The table takes its values from the headers this test is compiled with; the literal pins the
  // number itself, so a kit change that moved both sides together would still show here.
  EXPECT_EQ(host.TypeVersion(ADDON_GLOBAL_MAIN), "2.0.2");
  EXPECT_EQ(host.CreateVfs()->Command(kScheme + "capabilities/"), kCapabilities1);
}

// Kodi's two gates, at install (the manifest's imports, checked when the
// library is loaded from its add-on folder) and at load (the versions the
// library reports, checked for a bare library): each Kodi release takes only
// its own build, with Kodi's reason for the other.
TEST(HostStandinAddonGates, EachKodiReleaseLoadsOnlyItsBuild) {
  const std::string kodi22_dir = HOST_STANDIN_ADDON_FOLDER;
  const std::string kodi21_dir = HOST_STANDIN_ADDON_KODI21_FOLDER;
  const std::string library = "/libvfs.velmorin.preview.so";
  struct Case {
    std::string path;
    KodiRelease host;
    std::string refusal;  // "" when it loads
  };
  // Each release meets the other build twice, once in its add-on folder and once as a bare
  // library, so both gates are exercised. Kodi 22 refuses because the add-on's 2.0.2 is below the
  // host's minimum 2.0.3; Kodi 20/21 refuses because its own 2.0.2 is below the add-on's minimum
  // 2.0.3.
  const Case cases[] = {
      {kodi22_dir + library, KodiRelease::kKodi22, ""},
      {kodi21_dir + library, KodiRelease::kKodi22,
       "manifest import of kodi.binary.global.main is not met by Kodi 22 (the add-on's version "
       "is older than the host's minimum): imports version '2.0.2' (min '2.0.0'), host version "
       "'2.0.4' (min '2.0.3')"},
      {HOST_STANDIN_ADDON_KODI21_PATH, KodiRelease::kKodi22,
       "API type 0 is incompatible with Kodi 22 (the add-on's version is older than the host's "
       "minimum): add-on version '2.0.2' (min '2.0.0'), host version '2.0.4' (min '2.0.3')"},
      {kodi21_dir + library, KodiRelease::kKodi20And21, ""},
      {kodi22_dir + library, KodiRelease::kKodi20And21,
       "manifest import of kodi.binary.global.main is not met by Kodi 20/21 (the add-on needs a "
       "newer host): imports version '2.0.4' (min '2.0.3'), host version '2.0.2' (min '2.0.0')"},
      {HOST_STANDIN_ADDON_PATH, KodiRelease::kKodi20And21,
       "API type 0 is incompatible with Kodi 20/21 (the add-on needs a newer host): add-on "
       "version '2.0.4' (min '2.0.3'), host version '2.0.2' (min '2.0.0')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.refusal.empty()) {
      AddonHost host(c.path, c.host);
      EXPECT_EQ(host.CreateVfs()->Command(kScheme + "capabilities/"), kCapabilities1);
      continue;
    }
    // The refusal has to come from the constructor; reaching the line after it means the library
    // was accepted, which is recorded as a failure without ending the loop.
    try {
      AddonHost host(c.path, c.host);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      // A substring match, so the host may put more text around the reason.
      EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
  }
}

TEST_F(HostStandinAddon, AnswersBothCapabilityDocuments) {
  auto vfs = host_.CreateVfs();
  EXPECT_EQ(vfs->Command(kScheme + "capabilities/"), kCapabilities1);
  EXPECT_EQ(vfs->Command(kScheme + "session/capabilities/"), kCapabilities2);
  // The reply files announce their whole length.
  for (const auto& [command, length] :
       {std::pair{"capabilities/", 114}, std::pair{"session/capabilities/", 105}}) {
    // Opened by hand, because Command returns just the reply text and the announced length needs a
    // live handle.
    void* handle = vfs->Open(kScheme + command);
    ASSERT_NE(handle, nullptr) << command;
    EXPECT_EQ(vfs->GetLength(handle), length) << command;
    EXPECT_TRUE(vfs->Close(handle));
  }
  // A malformed command still opens; its reply says so.
  EXPECT_EQ(vfs->Command("other://capabilities/"), "invalid\n");
}

TEST_F(HostStandinAddon, RefusesOtherInstanceTypes) {
  std::unique_ptr<VfsInstance> out;
  // A refusal must show in both places: in the status returned and in out, which has to stay
  // empty.
  EXPECT_EQ(host_.CreateInstance(ADDON_INSTANCE_VISUALIZATION, &out), 6);
  EXPECT_EQ(out, nullptr);
}

TEST_F(HostStandinAddon, ReplyHandleIsSequentialOnly) {
  auto vfs = host_.CreateVfs();
  void* handle = vfs->Open(kScheme + "capabilities/");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vfs->GetLength(handle), 114);
  uint8_t buf[10];
  // Moves the position off zero, so that a seek which wrongly took effect would be visible below.
  EXPECT_EQ(vfs->Read(handle, buf, sizeof buf), 10);
  EXPECT_FALSE(vfs->SeekPossible(handle));
  for (int whence : {SEEK_SET, SEEK_CUR, SEEK_END}) {
    // Offset 0 from SEEK_CUR would move nothing, yet it is refused too. If honoured, SEEK_SET
    // would give 0 and SEEK_END 114; the position has to remain 10 after each.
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
  // The add-on object goes first, then one instance; the other must still answer, so it may depend
  // on neither of them. The host itself is destroyed after the test body, with the add-on object
  // already gone.
  host_.DestroyAddon();
  first.reset();
  EXPECT_EQ(second->Command(kScheme + "session/capabilities/"), kCapabilities2);
  // Nothing was started under this token, so the lookup itself must work and find no result.
  EXPECT_EQ(second->Command(kScheme + "session/result/" + std::string(32, 'a')), "missing\n");
}

}  // namespace
