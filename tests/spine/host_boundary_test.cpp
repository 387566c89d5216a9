// SPDX-License-Identifier: GPL-2.0-or-later
// The add-on as the host sees it: the real library loaded by the host stand-in,
// its exported symbols, its instances and the reply files they hand out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "host_standin/addon_host.h"
#include "tests/spine/command_fixture.h"

namespace {

using namespace spinetest;

TEST(AddonLibrary, ExportsExactlyTheThreeEntryPoints) {
  const std::string command = std::string("nm -D --defined-only ") + VELMORIN_ADDON_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // The name is what follows the last space, without the newline. In "0000 T ADDON_Create\n" the
    // space is at 6 and the last character kept at 18, so 12 characters are taken.
    const size_t space = text.find_last_of(' ');
    symbols.insert(text.substr(space + 1, text.find_last_not_of("\n") - space));
  }
  // A failing nm stops the test here, before its partial output could be compared. The set
  // comparison then catches an extra export as well as a missing one.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(symbols, (std::set<std::string>{"ADDON_Create", "ADDON_GetTypeMinVersion",
                                            "ADDON_GetTypeVersion"}));
}

// The default build is the Kodi 22 one: every type, value by value.
TEST(AddonLibrary, TypeVersionsOfKodi22) {
  hoststandin::AddonHost host(VELMORIN_ADDON_PATH);
  struct Case {
    int type;
    const char* version;
    const char* min_version;
  };
  // Only types 0 and 110 have a version other than 0.0.0; most others still report a minimum. The
  // rows for 200 and -1 require an answer of 0.0.0 to both questions for numbers outside the run.
  const Case cases[] = {
      {0, "2.0.4", "2.0.3"},   {1, "0.0.0", "5.15.0"},  {2, "0.0.0", "1.1.0"},
      {3, "0.0.0", "1.0.4"},   {4, "0.0.0", "1.0.0"},   {5, "0.0.0", "1.1.11"},
      {6, "0.0.0", "1.0.0"},   {7, "0.0.0", "0.0.0"},   {101, "0.0.0", "0.0.0"},
      {102, "0.0.0", "4.0.0"}, {103, "0.0.0", "3.0.0"}, {104, "0.0.0", "8.2.0"},
      {105, "0.0.0", "3.4.0"}, {106, "0.0.0", "3.0.0"}, {107, "0.0.0", "9.2.0"},
      {108, "0.0.0", "2.2.0"}, {109, "0.0.0", "5.0.0"}, {110, "3.0.1", "3.0.1"},
      {111, "0.0.0", "3.1.0"}, {112, "0.0.0", "2.1.0"}, {113, "0.0.0", "1.1.0"},
      {114, "0.0.0", "0.0.0"}, {200, "0.0.0", "0.0.0"}, {-1, "0.0.0", "0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.TypeVersion(c.type), c.version) << "type " << c.type;
    EXPECT_EQ(host.TypeMinVersion(c.type), c.min_version) << "type " << c.type;
  }
  std::unique_ptr<hoststandin::VfsInstance> none;
  // Having a minimum version does not make a type creatable: 109 reports 5.0.0 above, yet creation
  // must return 6 and leave the pointer empty.
  EXPECT_EQ(host.CreateInstance(109, &none), 6);
  EXPECT_EQ(none, nullptr);
}

class ReplyFiles : public ::testing::Test {
 protected:
  hoststandin::AddonHost host{VELMORIN_ADDON_PATH};
  // Declared after host because its initializer uses it. Members are destroyed in reverse, so the
  // instance goes before its host.
  std::unique_ptr<hoststandin::VfsInstance> vfs = host.CreateVfs();
};

TEST_F(ReplyFiles, ReadsInPiecesUntilTheEnd) {
  // A finished job is held, so a prepare is refused: the reply "busy\n".
  ASSERT_EQ(vfs->Command(kPrefix + "session/start/" + kT + "/" + std::to_string(RefusingPort()) +
                         "/" + kR + "/mov/0/100"),
            "accepted\n");
  // The job has to be finished but not released, since a held outcome is what makes the prepare
  // below busy. The refusing port brings it to "failed\n" quickly.
  ASSERT_EQ(PollUntilDone([&] { return *vfs->Command(kPrefix + "session/result/" + kT); }),
            "failed\n");
  // The token must differ from the held job's, because preparing with kT again would be answered
  // "invalid\n" instead.
  void* handle = vfs->Open(kPrefix + "session/prepare/" + kT2 + "/2000/" + kR + "/mov/0/100");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vfs->GetLength(handle), 5);
  uint8_t buffer[8] = {};
  EXPECT_EQ(vfs->Read(handle, buffer, 0), 0);
  EXPECT_EQ(vfs->GetPosition(handle), 0);
  // Five bytes read in threes give 3, then 2, then 0 at the end. The last read must leave the
  // buffer alone, as the text is checked after it.
  EXPECT_EQ(vfs->Read(handle, buffer, 3), 3);
  EXPECT_EQ(vfs->Read(handle, buffer + 3, 3), 2);
  EXPECT_EQ(vfs->Read(handle, buffer, 3), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "busy\n");
  EXPECT_EQ(vfs->GetPosition(handle), 5);
  // A null buffer: refused with a count, harmless without.
  EXPECT_EQ(vfs->Read(handle, nullptr, 4), -1);
  EXPECT_EQ(vfs->Read(handle, nullptr, 0), 0);
  // Position 0 differs from the current 5, so the next check would show a refused seek that moved
  // the position anyway.
  EXPECT_EQ(vfs->Seek(handle, 0, SEEK_SET), -1);
  EXPECT_EQ(vfs->GetPosition(handle), 5);
  EXPECT_TRUE(vfs->Close(handle));
}

// Without a handle only Read reports an error; length and position are 0, and closing counts as
// success.
TEST_F(ReplyFiles, NullHandle) {
  uint8_t buffer[4];
  EXPECT_EQ(vfs->Read(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(vfs->GetLength(nullptr), 0);
  EXPECT_EQ(vfs->GetPosition(nullptr), 0);
  EXPECT_TRUE(vfs->Close(nullptr));
}

TEST_F(ReplyFiles, InstancesShareOneService) {
  // The job is started through one instance and then queried and cancelled through the other,
  // which works only if both reach the same service. The silent server keeps it pending in
  // between.
  auto second = host.CreateVfs();
  SilentServer silent;
  ASSERT_EQ(vfs->Command(kPrefix + "session/start/" + kT + "/" + std::to_string(silent.port()) +
                         "/" + kR + "/matroska/0/100"),
            "accepted\n");
  EXPECT_EQ(second->Command(kPrefix + "session/result/" + kT), "pending\n");
  EXPECT_EQ(second->Command(kPrefix + "session/cancel/" + kT), "cancelled\n");
}

TEST_F(ReplyFiles, ServiceOutlivesTheAddonWhileAnInstanceLives) {
  SilentServer silent;
  ASSERT_EQ(vfs->Command(kPrefix + "start/" + kT + "/" + std::to_string(silent.port()) + "/" + kR +
                         "/matroska/0"),
            "accepted\n");
  // Without this wait the run might not have begun, and the timing below would measure the
  // shutdown of an idle service.
  ASSERT_TRUE(silent.WaitForConnection());  // the run is waiting for the server
  host.DestroyAddon();
  // The reply after the add-on is destroyed shows that the instance alone keeps the service and
  // its job alive.
  EXPECT_EQ(vfs->Command(kPrefix + "result/" + kT), "pending\n");
  // The last owner goes: the service stops its run thread promptly.
  const auto begin = std::chrono::steady_clock::now();
  vfs.reset();
  // The server never answers, so finishing within four seconds means the stalled read was
  // interrupted and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
}

}  // namespace
