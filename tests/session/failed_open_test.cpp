// SPDX-License-Identifier: GPL-2.0-or-later
// A command whose handling throws: the first session start creates the
// engine and its worker thread, and a thread that cannot be created (here:
// no address space left for its stack) makes the open fail. The host sees a
// failed open, no engine is kept, and later commands work as usual.
#include <sys/resource.h>

#include <fstream>

#include "tests/session/session_fixture.h"

namespace sessiontest {
namespace {

// Lowers the process's address-space limit to what it maps now plus a little
// (less than a thread stack) while it lives.
class AddressSpaceLimit {
 public:
  AddressSpaceLimit() {
    getrlimit(RLIMIT_AS, &saved_);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (rlim_t{1} << 20);
    ok_ = pages > 0 && setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F(SessionTest, OpenWhoseHandlingThrowsFailsAndLaterCommandsWork) {
  ServeMedia("h264_small.mkv");
  const std::string url = kPrefix + "session/start/" + Token(1) + "/" +
                          std::to_string(server.port()) + "/" + ResourceId("h264_small.mkv") +
                          "/matroska/5000/" + std::to_string(MediaSize("h264_small.mkv"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VELMORIN_EMULATED)
  // The sanitizers' allocators and the emulator map memory of their own at any
  // time and end the process when they cannot: only the plain native build can
  // take away the address space.
  GTEST_SKIP() << "address-space limit only in the plain native build";
#endif
  void* handle = nullptr;
  {
    const AddressSpaceLimit limit;
    ASSERT_TRUE(limit.ok());
    handle = vfs->Open(url);
  }
  EXPECT_EQ(handle, nullptr);
  // No engine was kept: the job is unknown.
  EXPECT_EQ(Session("result/" + Token(1)), "missing\n");
  EXPECT_EQ(server.RequestCount(), 0);

  const Preview p = Run(Token(1), "h264_small.mkv", 5000);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ms, 4000);
}

}  // namespace
}  // namespace sessiontest
