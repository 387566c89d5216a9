// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/frame_buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <new>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "pipeline/allocation_cap.h"

namespace preview {
namespace {

// Room after each plane for the decoder's vector loads past the last row:
// FFmpeg's own buffers add 16 bytes and its largest row alignment (64).
constexpr size_t kPlanePadding = 16 + 64;
// Widening a row to meet the alignments doubles its lowest set bit each time:
// a handful of steps for any real width.
constexpr int kMaxWidenSteps = 32;

// A plane's mapping: whole pages.
size_t MappedSize(size_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t page_size = page > 0 ? static_cast<size_t>(page) : 4096;
  return (size + page_size - 1) / page_size * page_size;
}

}  // namespace

void FrameBufferPool::Attach(AVCodecContext* decoder) {
  decoder->opaque = this;
  decoder->get_buffer2 = GetBuffer;
}

void FrameBufferPool::Free() {
  DropPlanes();
  codec_ = AV_CODEC_ID_NONE;
  format_ = -1;
  width_ = 0;
  height_ = 0;
}

void FrameBufferPool::DropPlanes() {
  // Each FFmpeg pool frees itself once the last of its buffers comes back.
  for (AVBufferPool*& plane : planes_) av_buffer_pool_uninit(&plane);
  for (int& linesize : linesize_) linesize = 0;
}

int FrameBufferPool::GetBuffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  auto* self = static_cast<FrameBufferPool*>(decoder->opaque);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!self || decoder->hw_frames_ctx || !desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) ||
      (desc->flags & AV_PIX_FMT_FLAG_PAL)) {
    return avcodec_default_get_buffer2(decoder, frame, flags);
  }
  if (!self->Fits(decoder, frame)) {
    const int r = self->Reshape(decoder, frame);
    if (r < 0) return r;
  }
  return self->Fill(frame);
}

bool FrameBufferPool::Fits(const AVCodecContext* decoder, const AVFrame* frame) const {
  return codec_ == decoder->codec_id && format_ == frame->format && width_ == frame->width &&
         height_ == frame->height;
}

int FrameBufferPool::Reshape(AVCodecContext* decoder, const AVFrame* frame) {
  Free();
  const auto format = static_cast<AVPixelFormat>(frame->format);
  int width = frame->width;
  int height = frame->height;
  int row_align[AV_NUM_DATA_POINTERS] = {};
  // The codec's padded picture size (whole macroblocks or coding units, and
  // what its edge handling needs) and the row alignment of each plane.
  avcodec_align_dimensions2(decoder, &width, &height, row_align);

  // Widen the picture until every plane's row length meets its alignment;
  // rows are not padded one by one, so the planes keep their size ratios.
  int linesize[4] = {};
  for (int step = 0;; ++step) {
    if (step == kMaxWidenSteps) return AVERROR(EINVAL);
    const int r = av_image_fill_linesizes(linesize, format, width);
    if (r < 0) return r;
    bool aligned = true;
    for (int i = 0; i < 4; ++i) {
      if (row_align[i] > 0 && linesize[i] % row_align[i] != 0) aligned = false;
    }
    if (aligned) break;
    if (width > INT_MAX / 2) return AVERROR(EINVAL);
    width += width & -width;
  }

  ptrdiff_t strides[4];
  for (int i = 0; i < 4; ++i) strides[i] = linesize[i];
  size_t sizes[4] = {};
  const int r = av_image_fill_plane_sizes(sizes, format, height, strides);
  if (r < 0) return r;

  for (int i = 0; i < 4; ++i) {
    if (sizes[i] == 0) continue;
    if (sizes[i] > static_cast<size_t>(INT_MAX) - kPlanePadding) {
      Free();
      return AVERROR(EINVAL);
    }
    const size_t size = sizes[i] + kPlanePadding;
    auto* source = new (std::nothrow) PlaneSource;
    if (!source) {
      Free();
      return AVERROR(ENOMEM);
    }
    source->live_bytes = live_bytes_;
    source->size = size;
    planes_[i] = av_buffer_pool_init2(size, source, AllocPlane, FreePlaneSource);
    if (!planes_[i]) {
      delete source;
      Free();
      return AVERROR(ENOMEM);
    }
    linesize_[i] = linesize[i];
  }
  codec_ = decoder->codec_id;
  format_ = frame->format;
  width_ = frame->width;
  height_ = frame->height;
  return 0;
}

int FrameBufferPool::Fill(AVFrame* frame) {
  frame->extended_data = frame->data;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = nullptr;
    frame->linesize[i] = 0;
  }
  for (int i = 0; i < 4; ++i) {
    if (!planes_[i]) continue;
    frame->buf[i] = av_buffer_pool_get(planes_[i]);
    if (!frame->buf[i]) {
      for (int j = 0; j < i; ++j) av_buffer_unref(&frame->buf[j]);
      for (int j = 0; j < 4; ++j) frame->data[j] = nullptr;
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = linesize_[i];
  }
  return 0;
}

AVBufferRef* FrameBufferPool::AllocPlane(void* opaque, size_t size) {
  auto* source = static_cast<PlaneSource*>(opaque);
  // Mapped from the kernel directly rather than through the C library: a
  // plane this large is a mapping of its own there too, but freeing it moves
  // the library's thresholds, and with them whether the decoder's later
  // blocks go back to the kernel; unmapped, the pages are given back at once
  // when the video closes. The same cap as for FFmpeg's own allocations.
  // Zero-filled, as the decoder's own buffers are; a reused buffer keeps the
  // last picture, as FFmpeg's pools do.
  if (size > kMaxFfmpegAllocation) return nullptr;
  void* mapping =
      mmap(nullptr, MappedSize(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* data = static_cast<uint8_t*>(mapping);
  AVBufferRef* ref = av_buffer_create(data, size, FreePlane, source, 0);
  if (!ref) {
    munmap(mapping, MappedSize(size));
    return nullptr;
  }
  source->live_bytes->fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return ref;
}

void FrameBufferPool::FreePlane(void* opaque, uint8_t* data) {
  auto* source = static_cast<PlaneSource*>(opaque);
  munmap(data, MappedSize(source->size));
  source->live_bytes->fetch_sub(static_cast<int64_t>(source->size), std::memory_order_relaxed);
}

void FrameBufferPool::FreePlaneSource(void* opaque) {
  delete static_cast<PlaneSource*>(opaque);
}

}  // namespace preview
