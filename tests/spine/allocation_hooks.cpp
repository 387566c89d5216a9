// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/spine/allocation_hooks.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace spinetest {
namespace {

// The thread that armed a hook is never affected by it.
std::atomic<std::thread::id> arming_thread;
std::atomic<bool> fail_allocations{false};
std::atomic<size_t> hold_size{0};  // 0: no hold armed
std::atomic<bool> held{false};
std::atomic<bool> released{false};

bool OtherThread() {
  return std::this_thread::get_id() != arming_thread.load();
}

// Both failure paths throw, so a caller of operator new never receives null. A zero size is raised
// to 1 because malloc(0) may return null, which would be mistaken for exhausted memory.
void* Allocate(size_t size) {
  if (fail_allocations.load() && OtherThread()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void MaybeHold(size_t size) {
  size_t armed = size;
  // The exchange disarms the hold as it matches, so of two threads freeing this size at once just
  // one stops here. Size 0 must leave first: it equals the unarmed value and would match.
  if (size == 0 || !OtherThread() || !hold_size.compare_exchange_strong(armed, 0)) return;
  held.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!released.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

FailingAllocations::FailingAllocations() {
  // The thread is stored before the flag, so a thread that sees the flag set compares itself with
  // the right id.
  arming_thread.store(std::this_thread::get_id());
  fail_allocations.store(true);
}
FailingAllocations::~FailingAllocations() {
  fail_allocations.store(false);
}

DeallocationHold::DeallocationHold(size_t size) {
  arming_thread.store(std::this_thread::get_id());
  held.store(false);
  released.store(false);
  // Armed last: with an earlier store, a matching delete could slip past on a stale released, or
  // have its held mark wiped.
  hold_size.store(size);
}
DeallocationHold::~DeallocationHold() {
  hold_size.store(0);
  Release();
}

bool DeallocationHold::WaitUntilHeld(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!held.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return held.load();
}

void DeallocationHold::Release() {
  released.store(true);
}

}  // namespace spinetest

// The replaceable global allocation functions. The array and nothrow forms of
// the standard library call these.
void* operator new(size_t size) {
  return spinetest::Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t size) noexcept {
  // The wait comes before the free, so the block is still allocated while the thread is held.
  spinetest::MaybeHold(size);
  std::free(p);
}
