// SPDX-License-Identifier: GPL-2.0-or-later
// The host stand-in driving a small dev-kit add-on of its own (echo_addon.cpp).
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kodi/c-api/addon_base.h>
#include <kodi/versions.h>

#include "host_standin/addon_host.h"
#include "host_standin/host_versions.h"

namespace {

using hoststandin::AddonHost;
using hoststandin::KodiRelease;
using hoststandin::LogEntry;
using hoststandin::VfsInstance;

// Splits at each newline and keeps empty pieces, so n newlines give n + 1 entries: "a\n" becomes
// {"a", ""} and an empty text becomes {""}. Tests that compare or index reply lines depend on
// empty fields keeping their place.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    // On the last piece end is npos, so the count is huge and substr cuts it to what is left. A
    // start equal to the text's length is still valid for substr and yields the empty last entry.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The level must match exactly, while text may occur anywhere inside the entry.
bool Contains(const std::vector<LogEntry>& log, int level, const std::string& text) {
  for (const auto& entry : log) {
    if (entry.level == level && entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Expects the constructor to throw std::runtime_error with text somewhere in its message. An
// exception of another type is not caught here and fails the calling test through GoogleTest.
void ExpectThrowsWith(const std::string& path, const std::string& text) {
  try {
    AddonHost host(path, KodiRelease::kKodi20And21);
    ADD_FAILURE() << "loading " << path << " did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
  }
}

TEST(HostStandinLoad, FailuresAreReportedClearly) {
  ExpectThrowsWith("/nonexistent/libnothing.so", "cannot load add-on library");
  // The math library exists and loads, so this gets past the loading step and fails at the lookup
  // of the add-on's entry point.
  ExpectThrowsWith("libm.so.6", "does not export ADDON_Create");
  // Has to stay alive across the next line: it is the host that holds the library when the second
  // load is tried.
  AddonHost first(HOST_STANDIN_ECHO_ADDON, KodiRelease::kKodi20And21);
  ExpectThrowsWith(HOST_STANDIN_ECHO_ADDON, "already loaded by another AddonHost");
}

// Each round's host is destroyed at the end of the loop body. If its teardown kept the library
// claimed, the second round would throw the "already loaded" error.
TEST(HostStandinLoad, LibraryCanBeLoadedAgainAfterTeardown) {
  for (int round = 0; round < 2; ++round) {
    AddonHost host(HOST_STANDIN_ECHO_ADDON, KodiRelease::kKodi20And21);
    // The explicit length 3 is needed because the literal starts with a zero byte; without it the
    // expected string would be empty.
    EXPECT_EQ(host.CreateVfs()->Command("echo://big/3"), std::string("\0\1\2", 3));
  }
}

// The echo add-on is built with Debian's dev kit (Kodi 20.1), so it loads only
// in a host set up as Kodi 20/21.
TEST(HostStandinVersions, KodiCompatibilityRule) {
  using hoststandin::detail::CheckApiVersion;
  struct Case {
    KodiRelease host;
    int type;
    std::string version, min_version;
    bool compatible;
  };
  const KodiRelease k22 = KodiRelease::kKodi22, k21 = KodiRelease::kKodi20And21;
  const Case cases[] = {
      {k21, 0, "2.0.2", "2.0.0", true},
      {k22, 0, "2.0.2", "2.0.0", false},  // below Kodi 22's minimum 2.0.3
      {k22, 0, "2.0.4", "2.0.3", true},
      {k21, 0, "2.0.4", "2.0.3", false},  // needs a newer host than 2.0.2
      {k22, 0, "2.0.3", "2.0.0", true},   // at Kodi 22's minimum
      {k21, 0, "99.0.0", "99.0.0", false},
      {k21, 0, "1.0.0", "1.0.0", false},  // older than the host supports
      {k22, 1, "0.0.0", "5.15.0", true},  // global type not used
      {k21, 110, "3.0.1", "3.0.1", true},
      {k22, 110, "3.0.1", "3.0.1", true},
      {k21, 110, "0.0.0", "3.0.1", false},
      {k21, 110, "3.0.10", "3.0.10", false},  // numeric, not text, comparison
  };
  // CheckApiVersion answers with an empty string when the versions fit and a problem text
  // otherwise, so emptiness is compared with the compatible flag.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckApiVersion(c.host, c.type, c.version, c.min_version).empty(), c.compatible)
        << (c.host == k22 ? "Kodi 22 " : "Kodi 20/21 ") << c.type << " " << c.version << " "
        << c.min_version;
  }
}

TEST(HostStandinVersions, ManifestImportRule) {
  using hoststandin::detail::CheckManifestImports;
  // Only the versions of the main import vary. The vfs import is acceptable to both hosts, and the
  // script.module.other import has to be ignored despite its 9.9.9, or the rows expecting no
  // problem would fail.
  const auto manifest = [](const std::string& main_version, const std::string& main_min) {
    return "<addon id=\"x\"><requires>\n"
           "  <import addon=\"kodi.binary.global.main\" minversion=\"" +
           main_min + "\" version=\"" + main_version +
           "\"/>\n"
           "  <import addon=\"kodi.binary.instance.vfs\" minversion=\"3.0.1\" version=\"3.0.1\"/>\n"
           "  <import addon=\"script.module.other\" version=\"9.9.9\"/>\n"
           "</requires></addon>";
  };
  struct Case {
    KodiRelease host;
    std::string main_version, main_min;
    std::string problem;  // "" when met, else a part of the message
  };
  // The last row passes an empty minversion and must get the same verdict as the second row, since
  // version 2.0.2 alone is already too old for that host.
  const Case cases[] = {
      {KodiRelease::kKodi22, "2.0.4", "2.0.3", ""},
      {KodiRelease::kKodi22, "2.0.2", "2.0.0", "older than the host's minimum"},
      {KodiRelease::kKodi20And21, "2.0.2", "2.0.0", ""},
      {KodiRelease::kKodi20And21, "2.0.4", "2.0.3", "needs a newer host"},
      {KodiRelease::kKodi22, "2.0.2", "", "older than the host's minimum"},
  };
  for (const auto& c : cases) {
    const std::string problem = CheckManifestImports(c.host, manifest(c.main_version, c.main_min));
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.main_version;
    } else {
      // The message has to state the reason and also name the import at fault, which here is the
      // main one in each failing row.
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_NE(problem.find("kodi.binary.global.main"), std::string::npos) << problem;
    }
  }
  // An unknown name under kodi.binary is a problem, unlike the unknown script.module.other above,
  // which is skipped.
  EXPECT_NE(
      CheckManifestImports(KodiRelease::kKodi22,
                           "<import addon=\"kodi.binary.instance.unknown\" version=\"1.0.0\"/>"),
      "");
}

// GoogleTest builds a new fixture object for each test, so each starts with a freshly loaded
// add-on and an empty log of its own. The host must be gone before the next test starts, because a
// second host cannot load the same library.
class HostStandinEcho : public testing::Test {
 protected:
  AddonHost host_{HOST_STANDIN_ECHO_ADDON, KodiRelease::kKodi20And21};
};

TEST_F(HostStandinEcho, OpenGetsWholeUrlAndParsedFields) {
  struct Case {
    std::string url, hostname, filename, protocol;
  };
  // The text up to the first slash after the scheme is the hostname and the rest is the filename,
  // with a query left in it. A missing trailing slash changes nothing but the url itself, and a
  // text without a scheme gives an empty protocol.
  const Case cases[] = {
      {"velmorinpreviewqueltaarch64://fields/session/start/x", "fields", "session/start/x",
       "velmorinpreviewqueltaarch64"},
      {"echo://fields/", "fields", "", "echo"},
      {"echo://fields", "fields", "", "echo"},
      {"fields/a?b=c", "fields", "a?b=c", ""},
  };
  auto vfs = host_.CreateVfs();
  for (const auto& c : cases) {
    const auto reply = vfs->Command(c.url);
    ASSERT_TRUE(reply) << c.url;
    // url, domain, hostname, filename, port, options, username, password,
    // redacted, sharename, protocol
    const std::vector<std::string> expected = {c.url, "", c.hostname, c.filename, "0",       "",
                                               "",    "", c.url,      "",         c.protocol};
    // Comparing whole vectors also catches missing, additional or swapped fields.
    EXPECT_EQ(Lines(*reply), expected) << c.url;
  }
}

TEST_F(HostStandinEcho, CommandReadsWholeReplyInChunks) {
  auto vfs = host_.CreateVfs();
  // 65536 and 65537 lie on either side of a 64 KiB boundary, and 200000 is three such blocks plus
  // 3392 bytes. Size 0 must give a reply that is present but empty, which differs from the nullopt
  // of a failed command.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    const auto reply = vfs->Command("echo://big/" + std::to_string(n));
    ASSERT_TRUE(reply) << n;
    ASSERT_EQ(reply->size(), n);
    for (size_t i = 0; i < n; ++i) {
      // The cast keeps values above 127 from turning negative where char is signed. As 251 does
      // not divide 65536, the byte at offset 65536 is 25 and not 0, so a repeated or dropped 64
      // KiB block breaks the pattern.
      ASSERT_EQ(static_cast<unsigned char>((*reply)[i]), i % 251) << "byte " << i << " of " << n;
    }
  }
  // A command the add-on fails gives an empty optional, whereas an error or a wrong byte count
  // while the reply is being read is thrown.
  EXPECT_EQ(vfs->Command("echo://fail/x"), std::nullopt);
  EXPECT_THROW(vfs->Command("echo://readerror/"), std::runtime_error);
  EXPECT_THROW(vfs->Command("echo://overread/"), std::runtime_error);
}

TEST_F(HostStandinEcho, HandleCallsReachTheInstance) {
  auto vfs = host_.CreateVfs();
  void* handle = vfs->Open("echo://big/10");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vfs->GetLength(handle), 10);
  uint8_t buf[4];
  EXPECT_EQ(vfs->Read(handle, buf, sizeof buf), 4);
  EXPECT_EQ(vfs->GetPosition(handle), 4);
  // The position is 4 after the read. From the end of 10 bytes, -3 gives 7; one step on from there
  // gives 8; the absolute seek then gives 2. Each call returns the new position.
  EXPECT_EQ(vfs->Seek(handle, -3, SEEK_END), 7);
  EXPECT_EQ(vfs->Seek(handle, 1, SEEK_CUR), 8);
  EXPECT_EQ(vfs->Seek(handle, 2, SEEK_SET), 2);
  EXPECT_EQ(vfs->GetPosition(handle), 2);
  EXPECT_TRUE(vfs->SeekPossible(handle));
  EXPECT_TRUE(vfs->Close(handle));
  // A refused open is reported as a null handle, not as an exception.
  EXPECT_EQ(vfs->Open("echo://fail/"), nullptr);
}

// The add-on answers with eleven lines, each holding what one host callback or instance field gave
// it. Two instances are alive at once so that the values they share and the first-instance flag
// can be told apart.
TEST_F(HostStandinEcho, HostCallbacksAnswerSafely) {
  auto first = host_.CreateVfs();
  auto second = host_.CreateVfs();
  const std::string dir = std::filesystem::absolute(HOST_STANDIN_ECHO_ADDON).parent_path().string();
  for (auto* vfs : {first.get(), second.get()}) {
    const auto reply = vfs->Command("echo://paths/");
    ASSERT_TRUE(reply);
    const auto lines = Lines(*reply);
    // Fatal on purpose, since the checks below index up to lines[10].
    ASSERT_EQ(lines.size(), 11u) << *reply;
    EXPECT_EQ(lines[0], dir);                              // add-on path
    EXPECT_EQ(lines[1], dir);                              // library path
    EXPECT_FALSE(lines[2].empty());                        // user path
    EXPECT_FALSE(lines[3].empty());                        // temp path
    EXPECT_EQ(lines[4], "000000");                         // no setting is found
    EXPECT_EQ(lines[5], "default");                        // no localized string
    EXPECT_EQ(lines[6], dir);                              // add-on info "path"
    EXPECT_EQ(lines[7], ADDON_INSTANCE_VERSION_VFS);       // host's VFS version
    EXPECT_EQ(lines[8], lines[2]);                         // instance user path
    EXPECT_EQ(lines[9], ADDON_INSTANCE_VERSION_VFS);       // instance API version
    EXPECT_EQ(lines[10], vfs == first.get() ? "1" : "0");  // first instance flag
  }
}

TEST_F(HostStandinEcho, LogRecordsAddonAndDevKitMessages) {
  auto vfs = host_.CreateVfs();
  EXPECT_EQ(vfs->Command("echo://log/hello there"), "logged");
  EXPECT_TRUE(Contains(host_.Log(), ADDON_LOG_WARNING, "echo: hello there"));

  // Success without an instance: the dev kit logs a fatal message and refuses.
  std::unique_ptr<VfsInstance> out;
  // The status alone is not enough: out must also stay null, so that a caller cannot use an
  // instance the add-on did not supply.
  EXPECT_EQ(host_.CreateInstance(ADDON_INSTANCE_IMAGEDECODER, &out),
            ADDON_STATUS_PERMANENT_FAILURE);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(Contains(host_.Log(), ADDON_LOG_FATAL, "empty instance pointer"));

  // Here the add-on declines the type itself, which gives a different status from the missing
  // instance pointer above.
  EXPECT_EQ(host_.CreateInstance(ADDON_INSTANCE_VISUALIZATION, &out), ADDON_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(out, nullptr);
}

TEST_F(HostStandinEcho, InstancesMayOutliveTheAddonObject) {
  auto first = host_.CreateVfs();
  auto second = host_.CreateVfs();
  // Ends the add-on object but not its library: both instances must go on answering, while a
  // request for a new one now throws.
  host_.DestroyAddon();
  EXPECT_THROW(host_.CreateVfs(), std::logic_error);
  EXPECT_EQ(second->Command("echo://x/y"), "echo://x/y");
  // Destroying one instance must leave the other working, so the two cannot depend on each other's
  // lifetime.
  first.reset();
  EXPECT_EQ(second->Command("echo://x/z"), "echo://x/z");
  second.reset();
  // The whole log is compared, so the order is fixed (add-on first, then both instances) and a
  // second destruction of anything would show up as an additional entry.
  std::vector<std::string> order;
  for (const auto& entry : host_.Log()) order.push_back(entry.text);
  EXPECT_EQ(order, (std::vector<std::string>{"echo: addon destroyed", "echo: instance destroyed",
                                             "echo: instance destroyed"}));
}

TEST(HostStandinTeardown, InstanceOutlivingTheHostIsInert) {
  auto host = std::make_unique<AddonHost>(HOST_STANDIN_ECHO_ADDON, KodiRelease::kKodi20And21);
  auto vfs = host->CreateVfs();
  host.reset();  // destroys the instance, the add-on, unloads the library
  // The wrapper object still exists but its library is unloaded, so the call has to be refused
  // before it reaches add-on code.
  EXPECT_THROW(vfs->Open("echo://x/"), std::logic_error);
  // Destroying the wrapper after its host must also be harmless, because the instance behind it is
  // already gone.
  vfs.reset();
  AddonHost again(HOST_STANDIN_ECHO_ADDON, KodiRelease::kKodi20And21);  // the library was released
}

TEST_F(HostStandinEcho, InstancesServeSeveralThreads) {
  std::vector<std::unique_ptr<VfsInstance>> instances;
  for (int i = 0; i < 2; ++i) instances.push_back(host_.CreateVfs());
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share one instance and 1 and 3 the other, so calls overlap both within an
      // instance and between instances.
      VfsInstance& vfs = *instances[t % 2];
      for (int i = 0; i < 50; ++i) {
        const std::string text = std::to_string(t) + "-" + std::to_string(i);
        // Each thread writes to its own element of failures, which needs no lock.
        if (vfs.Command("echo://log/" + text) != "logged") ++failures[t];
        if (vfs.Command("echo://any/" + text) != "echo://any/" + text) ++failures[t];
      }
    });
  }
  // The joins must come before failures and the log are read, and before the instances are
  // destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(host_.Log().size(), 200u);
}

}  // namespace
