// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <utility>

extern "C" {
#include <libswscale/swscale.h>
}

#include "pipeline/linear_light_conversion.h"

namespace preview {

// The scalers and colour tables of the picture step. Each keeps what it built
// while the next pictures have the same sizes and colours: swscale its graph
// and, for HDR, its tone-mapping tables (about 0.3 s of CPU to build, 2.5 MB).
// Owned by one thread at a time; movable, so that an owner can keep them
// beyond one video (the session worker does).
struct PictureScalers {
  // The frame to the picture size, in the frame's own colours.
  SwsContext* shrinker = nullptr;
  // The frame (plain path) or the shrunk picture to the picture's format and colours.
  SwsContext* scaler = nullptr;
  LinearLightConversion conversion;

  PictureScalers() = default;
  ~PictureScalers() { Free(); }
  PictureScalers(PictureScalers&& other) noexcept { *this = std::move(other); }
  PictureScalers& operator=(PictureScalers&& other) noexcept {
    if (this != &other) {
      Free();
      shrinker = other.shrinker;
      scaler = other.scaler;
      conversion = std::move(other.conversion);
      other.shrinker = nullptr;
      other.scaler = nullptr;
    }
    return *this;
  }
  PictureScalers(const PictureScalers&) = delete;
  PictureScalers& operator=(const PictureScalers&) = delete;

  void Free() {
    sws_freeContext(scaler);
    scaler = nullptr;
    sws_freeContext(shrinker);
    shrinker = nullptr;
  }
};

}  // namespace preview
