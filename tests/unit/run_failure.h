// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

#include "pipeline/run_error.h"

namespace preview::test {

// Runs one step of a run: "decode" when it raised DecodeError, "stopped" when
// it raised RunStopped, "" when it returned. Any other exception passes on.
template <typename Step>
std::string RunFailure(Step&& step) {
  try {
    step();
  } catch (const DecodeError&) {
    return "decode";
  } catch (const RunStopped&) {
    return "stopped";
  }
  return "";
}

}  // namespace preview::test
