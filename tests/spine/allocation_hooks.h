// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Replacements of the global allocation functions for the one test executable
// that links allocation_hooks.cpp: they let a test fail allocations, or hold a
// deallocation, on the engines' threads (every thread but the one that arms
// the hook), the way running out of memory or a slow free would.
#include <chrono>
#include <cstddef>

namespace spinetest {

// While it lives, every allocation with operator new on another thread throws
// std::bad_alloc.
class FailingAllocations {
 public:
  FailingAllocations();
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Holds the first sized operator delete of exactly `size` bytes on another
// thread until Release() (or destruction, or 10 s).
class DeallocationHold {
 public:
  explicit DeallocationHold(size_t size);
  ~DeallocationHold();
  DeallocationHold(const DeallocationHold&) = delete;
  DeallocationHold& operator=(const DeallocationHold&) = delete;

  // True once a thread is held inside the deallocation.
  bool WaitUntilHeld(std::chrono::milliseconds timeout);
  void Release();
};

}  // namespace spinetest
