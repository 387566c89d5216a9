// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_engine/open_media.h"

#include "pipeline/run_error.h"

namespace preview {

namespace {
// Numbers every newly opened media of the process; never reset.
std::atomic<int64_t> generation_counter{0};
}  // namespace

// fetch_add gives the value before the addition, so the first call returns 1; 0 stays unused, and
// Lease refuses it.
int64_t TakeNextGeneration() {
  return generation_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
}

OpenMedia::OpenMedia(const PreviewRequest& req, std::atomic<bool>& cancel_flag, int64_t gen)
    : request(req), control{cancel_flag, SteadyNowNs()}, generation(gen) {
  // Points into this same record, which therefore has to stay where it is; the type deletes
  // copying.
  reader.control = &control;
  reader.url = req.url;
  reader.size = req.size;
}

std::unique_ptr<OpenMedia> MakeOpenMedia(const PreviewRequest& request,
                                         std::atomic<bool>& cancel_flag, int64_t generation) {
  auto media = std::make_unique<OpenMedia>(request, cancel_flag, generation);
  auto* buffer = static_cast<uint8_t*>(av_malloc(RangedReader::kIoBufferSize));
  if (buffer == nullptr) RaiseDecode();
  // The null write callback leaves the stream read-only.
  media->reader.io = avio_alloc_context(buffer, RangedReader::kIoBufferSize, 0, &media->reader,
                                        RangedReader::Read, nullptr, RangedReader::Seek);
  // No context owns the buffer yet, so the reader's destructor would not free it; once the context
  // exists, it does.
  if (media->reader.io == nullptr) {
    av_free(buffer);
    RaiseDecode();
  }
  media->reader.io->seekable = AVIO_SEEKABLE_NORMAL;
  // Tested by OpenInput.
  media->media.packet = av_packet_alloc();
  media->media.frame = av_frame_alloc();
  media->media.picture = av_frame_alloc();
  return media;
}

}  // namespace preview
