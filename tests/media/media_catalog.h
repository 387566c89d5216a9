// SPDX-License-Identifier: GPL-2.0-or-later
// The test media made by tests/media/make_test_media.sh: file properties and the
// picture scheme that tells, from a decoded preview, which key frame was shown.
//
// Every video shows a flat grey level per 2-second segment (segment k spans
// [2000k, 2000k + 2000) ms and starts with a key frame) under a faint zero-mean texture.
// The mean luma of a picture therefore names its segment. tests/media/check_media.py
// reads the table below, so keep one entry per line in this exact form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testmedia {

struct MediaFile {
  const char* name;
  const char* container;  // container text of a preview command: "matroska" or "mov"
  const char* codec;      // FFmpeg name of the video codec: "h264", "hevc" or "vp9"
  int width;
  int height;
  int duration_ms;
  int keyframe_interval_ms;  // key frames at 0, 1 x interval, 2 x interval, ...
  bool has_audio;
  // Index of the first video stream that is not a cover picture, as FFmpeg lists the
  // streams when it reads attachments (the preview option that skips them only removes
  // attachment streams, which always come after the tracks in Matroska).
  int video_stream;
  int sar_num;  // sample aspect ratio stored in the stream
  int sar_den;
};

// clang-format off
inline constexpr MediaFile kMediaFiles[] = {
    {"h264_small.mkv", "matroska", "h264", 320, 180, 20000, 2000, true, 0, 1, 1},
    {"h264_small.mp4", "mov", "h264", 320, 180, 20000, 2000, true, 0, 1, 1},
    {"h264_frag_sidx.mp4", "mov", "h264", 320, 180, 20000, 2000, false, 0, 1, 1},
    {"h264_frag_bare.mp4", "mov", "h264", 320, 180, 20000, 2000, false, 0, 1, 1},
    {"hevc_small.mkv", "matroska", "hevc", 320, 180, 20000, 2000, false, 0, 1, 1},
    {"hevc_small.mp4", "mov", "hevc", 320, 180, 20000, 2000, false, 0, 1, 1},
    {"hevc10_small.mkv", "matroska", "hevc", 320, 180, 10000, 2000, false, 0, 1, 1},
    {"h264_bframes_front.mp4", "mov", "h264", 320, 180, 20000, 2000, false, 0, 1, 1},
    {"h264_bframes_end.mp4", "mov", "h264", 320, 180, 20000, 2000, false, 0, 1, 1},
    {"h264_1080p.mkv", "matroska", "h264", 1920, 1080, 6000, 2000, false, 0, 1, 1},
    {"h264_1080p.mp4", "mov", "h264", 1920, 1080, 6000, 2000, false, 0, 1, 1},
    {"hevc_1080p.mkv", "matroska", "hevc", 1920, 1080, 6000, 2000, false, 0, 1, 1},
    {"h264_2160p.mkv", "matroska", "h264", 3840, 2160, 4000, 2000, false, 0, 1, 1},
    {"h264_4096x2160.mkv", "matroska", "h264", 4096, 2160, 4000, 2000, false, 0, 1, 1},
    {"h264_4096x2161.mkv", "matroska", "h264", 4096, 2161, 2000, 2000, false, 0, 1, 1},
    {"anamorphic_720x576.mkv", "matroska", "h264", 720, 576, 6000, 2000, false, 0, 64, 45},
    {"cover_first.mkv", "matroska", "h264", 320, 180, 10000, 2000, true, 1, 1, 1},
    {"cover_first.mp4", "mov", "h264", 320, 180, 10000, 2000, true, 1, 1, 1},
    {"vp9.mkv", "matroska", "vp9", 320, 180, 4000, 2000, false, 0, 1, 1},
    {"attach_front.mkv", "matroska", "h264", 320, 180, 10000, 2000, false, 0, 1, 1},
    {"attach_after.mkv", "matroska", "h264", 320, 180, 10000, 2000, false, 0, 1, 1},
    {"attach_small.mkv", "matroska", "h264", 320, 180, 10000, 2000, false, 0, 1, 1},
    {"attach_size0.mkv", "matroska", "h264", 320, 180, 10000, 2000, false, 0, 1, 1},
    {"attach_unknown.mkv", "matroska", "h264", 320, 180, 10000, 2000, false, 0, 1, 1},
    {"h264_live.mkv", "matroska", "h264", 640, 360, 10000, 2000, false, 0, 1, 1},
    {"h264_frag_audio.mp4", "mov", "h264", 320, 180, 20000, 2000, true, 0, 1, 1},
    {"h264_audio_edit.mp4", "mov", "h264", 320, 180, 20000, 2000, true, 1, 1, 1},
    {"h264_frag_sidx_audio.mp4", "mov", "h264", 320, 180, 20000, 2000, true, 0, 1, 1},
    {"h264_stsd_late.mp4", "mov", "h264", 320, 180, 20000, 2000, true, 0, 1, 1},
    {"remux_many_tracks.mkv", "matroska", "h264", 320, 180, 20000, 2000, true, 0, 1, 1},
    {"video_tenth.mkv", "matroska", "h264", 320, 180, 20000, 2000, false, 9, 1, 1},
    {"h264_10tracks.mp4", "mov", "h264", 320, 180, 20000, 2000, true, 9, 1, 1},
};
// clang-format on

inline constexpr int kFrameRate = 25;
inline constexpr int kSegmentMs = 2000;   // one grey level per segment; a key frame starts each
inline constexpr int kSegmentCount = 16;  // levels defined for segments 0..15 (32 s)

// Luma level of segment k in the video itself (limited range 16..235): 32 + 12k.
constexpr double VideoLumaOfSegment(int k) {
  return 32.0 + 12.0 * k;
}

// The same level in a full-range JPEG made from the frame (yuvj420p, as the previews are):
// (Y - 16) * 255 / 219, that is about 18.6 + 13.97k. Measured means lie within 1 of it.
constexpr double JpegLumaOfSegment(int k) {
  return (VideoLumaOfSegment(k) - 16.0) * 255.0 / 219.0;
}

// Mean JPEG luma of the second video track of cover_first.mkv (flat Y 224): a preview
// near this value shows the wrong stream.
inline constexpr double kDecoyJpegLuma = (224.0 - 16.0) * 255.0 / 219.0;

// Mean Cb of a full-range JPEG: kJpegCbFirstSecond in the first second of every segment
// (where its key frame lies), kJpegCbSecondSecond in the second (video Cb 128 and 96).
inline constexpr double kJpegCbFirstSecond = 128.0;
inline constexpr double kJpegCbSecondSecond = 128.0 - 32.0 * 255.0 / 224.0;

namespace detail {
constexpr int NearestSegment(double mean, double (*level)(int)) {
  const double half_step = (level(1) - level(0)) / 2.0;
  for (int k = 0; k < kSegmentCount; ++k) {
    const double d = mean - level(k);
    if (d > -half_step && d <= half_step) return k;
  }
  return -1;
}
}  // namespace detail

// Segment index shown by a full-range JPEG of mean luma `mean`, or -1 if none matches.
constexpr int SegmentFromJpegLuma(double mean) {
  return detail::NearestSegment(mean, JpegLumaOfSegment);
}

// Segment index of a decoded limited-range video frame of mean luma `mean`, or -1.
constexpr int SegmentFromVideoLuma(double mean) {
  return detail::NearestSegment(mean, VideoLumaOfSegment);
}

// Time of the key frame that starts segment k.
constexpr int64_t KeyFrameMs(int segment) {
  return int64_t{segment} * kSegmentMs;
}

// The last key frame at or before time_ms in `file` (times from the stream start).
constexpr int64_t KeyFrameAtOrBefore(const MediaFile& file, int64_t time_ms) {
  const int64_t interval = file.keyframe_interval_ms;
  const int64_t last = (file.duration_ms - 1) / interval * interval;
  const int64_t key = time_ms < 0 ? 0 : time_ms / interval * interval;
  return key > last ? last : key;
}

inline const MediaFile* FindMediaFile(std::string_view name) {
  for (const MediaFile& file : kMediaFiles) {
    if (name == file.name) return &file;
  }
  return nullptr;
}

#ifdef VELMORIN_TEST_MEDIA_DIR
// Path of a generated file in the test media folder of the build.
inline std::string MediaPath(std::string_view name) {
  return std::string(VELMORIN_TEST_MEDIA_DIR) + "/" + std::string(name);
}
#endif

}  // namespace testmedia
