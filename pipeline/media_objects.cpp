// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/media_objects.h"

namespace preview {

// Each call also nulls the pointers it frees, so the destructor's Release after an explicit one
// frees nothing twice.
void MediaObjects::Release() {
  av_dict_free(&open_options);
  // Frees only the two swscale contexts; the conversion's tables live until the object is
  // destroyed.
  scalers.Free();
  av_frame_free(&scaled);
  av_frame_free(&shrunk);
  av_frame_free(&source);
  av_frame_free(&picture);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&encoder);
  avcodec_free_context(&decoder);
  // With AVFMT_FLAG_CUSTOM_IO the I/O context stays with its owner.
  avformat_close_input(&format);
}

void ResetPictureState(MediaObjects& media) {
  // Unreferencing drops the buffers but keeps the packet and frame structs allocated for the next
  // picture.
  if (media.packet) av_packet_unref(media.packet);
  if (media.frame) av_frame_unref(media.frame);
  if (media.picture) av_frame_unref(media.picture);
  if (media.source) av_frame_unref(media.source);
  if (media.scaled) av_frame_unref(media.scaled);
  if (media.shrunk) av_frame_unref(media.shrunk);
  avcodec_free_context(&media.encoder);
}

void ReleaseDecoder(MediaObjects& media) {
  ResetPictureState(media);
  // Leaves decoder null while format stays open.
  avcodec_free_context(&media.decoder);
}

}  // namespace preview
