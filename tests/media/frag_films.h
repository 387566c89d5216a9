// SPDX-License-Identifier: GPL-2.0-or-later
// The long fragmented MP4 films made by tests/media/make_frag_films.py (see
// tests/media/README.md): their names and layout.
#pragma once

#include <cstdint>

namespace testmedia {

// 2 hours of 64x36 H.264 at 24 fps and mono AAC, one fragment per 2 s (3,600),
// each starting with a key frame; no sidx, no mfra.
inline constexpr char kFragFilm[] = "frag_2h.mp4";
inline constexpr int64_t kFragFilmDurationMs = 7200000;
inline constexpr int64_t kFragFilmFragmentMs = 2000;
inline constexpr int kFragFilmFragments = 3600;

// The same film, lying: the middle third one free box of noise (no fragment
// header there), the second half's times starting again from 0 while the
// first half's start at 3,600 s, and the second half's moof sizes 8 bytes
// larger than their children.
inline constexpr char kFragFilmGap[] = "frag_2h_gap.mp4";
inline constexpr char kFragFilmBackwards[] = "frag_2h_backwards.mp4";
inline constexpr char kFragFilmBadMoof[] = "frag_2h_badmoof.mp4";

}  // namespace testmedia
