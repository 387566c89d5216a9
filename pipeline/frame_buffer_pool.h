// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

namespace preview {

// Picture buffers for a video's decoders, kept apart from any one decoder. A
// video above 1920x1080 gives up its decoder after every picture and opens a
// new one for the next; with the decoder's own buffers each of those decoders
// took its 12-13 MB of picture memory anew, and whether the C library handed
// back the pages of the last one or new ones from the kernel (a page fault per
// 4 KiB, each page cleared) depended on the heap's state. A decoder attached
// here takes its buffers from this pool, and the buffers come back to it when
// the decoder and the frames let them go, so the next decoder of the same
// video reuses the same memory. The planes are mapped from the kernel, not
// taken from the C library (see AllocPlane), and unmapped when freed.
//
// One pool per plane for one picture shape (codec, pixel format, width, height), laid
// out as the decoder's own buffers are (the codec's alignment of the picture
// size and of each row); a picture of another shape replaces them. Formats the
// pool does not lay out (hardware frames) get the decoder's own buffers.
//
// Not thread-safe as a whole: Attach, Free and the decoder's calls come from
// the thread that owns the decoder. The buffers themselves may be let go on
// any thread (FFmpeg's buffer pools lock).
class FrameBufferPool {
 public:
  FrameBufferPool() = default;
  ~FrameBufferPool() { Free(); }
  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  // Makes the decoder, not yet opened, take its picture buffers from this
  // pool. The pool must outlive the decoder, or be Attached to no decoder
  // still in use when it is freed: the decoder calls back into it.
  void Attach(AVCodecContext* decoder);

  // Lets the buffers go: the free ones now, those still in frames when the
  // frames release them. Later pictures start a new pool.
  void Free();

  // Bytes of picture buffers allocated through this pool and not yet freed,
  // those still in frames included (also after Free).
  int64_t live_bytes() const { return live_bytes_->load(std::memory_order_relaxed); }

 private:
  // The opaque of one plane's FFmpeg pool and of each of its buffers, freed by
  // that pool once it is let go and every buffer is back: so it outlives them.
  struct PlaneSource {
    std::shared_ptr<std::atomic<int64_t>> live_bytes;
    size_t size = 0;
  };

  static int GetBuffer(AVCodecContext* decoder, AVFrame* frame, int flags);
  static AVBufferRef* AllocPlane(void* opaque, size_t size);
  static void FreePlane(void* opaque, uint8_t* data);
  static void FreePlaneSource(void* opaque);

  bool Fits(const AVCodecContext* decoder, const AVFrame* frame) const;
  // Lays out the planes of frame's shape for the decoder; negative on failure.
  int Reshape(AVCodecContext* decoder, const AVFrame* frame);
  int Fill(AVFrame* frame);
  void DropPlanes();

  std::shared_ptr<std::atomic<int64_t>> live_bytes_ = std::make_shared<std::atomic<int64_t>>(0);
  AVCodecID codec_ = AV_CODEC_ID_NONE;
  int format_ = -1;
  int width_ = 0;
  int height_ = 0;
  int linesize_[4] = {};
  AVBufferPool* planes_[4] = {};
};

}  // namespace preview
