// SPDX-License-Identifier: GPL-2.0-or-later
// The "preview_skip_attachments" option of our Matroska demuxer, exercised
// through our static libavformat over local files: how the option is declared
// and consumed, which streams an open yields with and without it, and which
// bytes of the attachments the demuxer reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/ffmpeg_patch/ebml_layout.h"
#include "tests/ffmpeg_patch/opened_media.h"
#include "tests/ffmpeg_patch/unknown_size_copy.h"
#include "tests/media/media_catalog.h"

#include <unistd.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/opt.h>
}

namespace preview::test {
namespace {

using testmedia::MediaPath;

constexpr char kOption[] = "preview_skip_attachments";
constexpr int64_t kBuffer = CountingFileSource::kBufferSize;

OpenOptions Skip(const char* value) {
  return {{kOption, value}};
}

// The first packet of a video track that the open media delivers (packets
// of other streams, attached pictures among them, are passed over).
struct FirstPacket {
  int stream_index = -1;
  int64_t pos = -1;
  int size = 0;
  bool key = false;
};

std::optional<FirstPacket> ReadFirstVideoPacket(const OpenedMedia& media) {
  struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
  };
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  for (int i = 0; i < 32 && av_read_frame(media.format(), packet.get()) >= 0; ++i) {
    const AVStream* stream = media.format()->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return FirstPacket{packet->stream_index, packet->pos, packet->size,
                         (packet->flags & AV_PKT_FLAG_KEY) != 0};
    av_packet_unref(packet.get());
  }
  return std::nullopt;
}

// The Attachments element of a generated file; fails the test if the file
// has none of known size or if it is too small to tell a skip from a read.
EbmlElement LargeAttachments(const std::string& path) {
  const auto attachments = FindChild(SegmentChildren(path), kMatroskaAttachmentsId);
  EXPECT_TRUE(attachments && !attachments->unknown_size()) << path;
  if (!attachments || attachments->unknown_size()) return {};
  EXPECT_GT(attachments->payload_size(), 1 << 20) << path << ": fixture attachments too small";
  return *attachments;
}

// The payload of a skipped element is not read: no read starts inside it
// except on its last byte, where a skip lands, and of its bytes only the
// read-ahead of the buffers that held the element header and of neighbouring
// reads is handed out (at most two buffers).
void ExpectPayloadSkipped(const CountingFileSource& source, const EbmlElement& element) {
  EXPECT_EQ(source.ReadsStartingIn(element.payload_begin + 1, element.end - 1), 0);
  EXPECT_LE(source.BytesReadWithin(element.payload_begin, element.end - 1), 2 * kBuffer);
}

bool ListedInSeekHead(const std::string& path, uint32_t id) {
  const auto listed = SeekHeadIds(path);
  return std::find(listed.begin(), listed.end(), id) != listed.end();
}

// The number of skips that landed on the element's last byte.
int SkipsOver(const CountingFileSource& source, const EbmlElement& element) {
  return source.ReadsStartingIn(element.end - 1, element.end);
}

TEST(MatroskaSkipOption, DeclaredOnTheMatroskaDemuxerOnly) {
  const AVInputFormat* matroska = av_find_input_format("matroska");
  ASSERT_NE(matroska, nullptr);
  // Everything but the private class stays as FFmpeg declares it.
  EXPECT_STREQ(matroska->name, "matroska,webm");
  EXPECT_STREQ(matroska->long_name, "Matroska / WebM");
  EXPECT_STREQ(matroska->extensions, "mkv,mk3d,mka,mks,webm");
  EXPECT_STREQ(matroska->mime_type, "audio/webm,audio/x-matroska,video/webm,video/x-matroska");
  EXPECT_EQ(matroska->flags, 0);

  const AVClass* cls = matroska->priv_class;
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->class_name, "Matroska preview demuxer");
  EXPECT_EQ(cls->item_name, av_default_item_name);
  EXPECT_EQ(cls->version, LIBAVUTIL_VERSION_INT);
  ASSERT_NE(cls->option, nullptr);
  EXPECT_STREQ(cls->option[0].name, kOption);
  EXPECT_EQ(cls->option[1].name, nullptr) << "one option, then the terminating entry";

  const AVOption* option = av_opt_find(&cls, kOption, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  ASSERT_NE(option, nullptr);
  EXPECT_STREQ(option->help, "skip attachment payloads for video previews");
  EXPECT_EQ(option->type, AV_OPT_TYPE_BOOL);
  EXPECT_EQ(option->default_val.i64, 0);
  EXPECT_EQ(option->min, 0);
  EXPECT_EQ(option->max, 1);
  EXPECT_EQ(option->flags, AV_OPT_FLAG_DECODING_PARAM);
  EXPECT_EQ(option->unit, nullptr);

  const AVInputFormat* mov = av_find_input_format("mov");
  ASSERT_NE(mov, nullptr);
  const AVClass* mov_class = mov->priv_class;
  ASSERT_NE(mov_class, nullptr);
  EXPECT_EQ(av_opt_find(&mov_class, kOption, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ), nullptr);
}

// The open takes the key out of the dictionary and stores it in the demuxer's
// context; a demuxer without the option leaves the key there and opens anyway.
TEST(MatroskaSkipOption, OpenConsumesTheKey) {
  struct Case {
    const char* file;
    const char* demuxer;
    std::optional<const char*> value;
    bool left_over;
    int64_t field;  // read back from the demuxer's context; -1: the demuxer has no such option
  };
  const Case cases[] = {
      {"h264_small.mkv", "matroska", std::nullopt, false, 0},
      {"h264_small.mkv", "matroska", "0", false, 0},
      {"h264_small.mkv", "matroska", "1", false, 1},
      {"attach_front.mkv", "matroska", "1", false, 1},
      {"h264_small.mp4", "mov", std::nullopt, false, -1},
      {"h264_small.mp4", "mov", "1", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.demuxer + " " + (c.value ? *c.value : "(absent)"));
    OpenedMedia media(MediaPath(c.file), c.demuxer, c.value ? Skip(*c.value) : OpenOptions{});
    ASSERT_EQ(media.result(), 0);
    EXPECT_EQ(media.leftover_keys(),
              c.left_over ? std::vector<std::string>{kOption} : std::vector<std::string>{});
    int64_t field = -1;
    if (av_opt_get_int(media.format()->priv_data, kOption, 0, &field) < 0) field = -1;
    EXPECT_EQ(field, c.field);
  }
}

// Which streams an open yields, and that the demuxer then stands at the media
// data: the first video packet is an H.264 key frame.
struct StreamCase {
  const char* file;
  const char* demuxer;
  std::optional<const char*> value;
  int attachments;        // attachment streams expected
  int attached_pictures;  // cover-picture streams expected
};

void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << c.file << " " << c.demuxer << " " << (c.value ? *c.value : "(absent)");
}

class StreamLayout : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamLayout, TracksAndAttachments) {
  const StreamCase& c = GetParam();
  OpenedMedia media(MediaPath(c.file), c.demuxer, c.value ? Skip(*c.value) : OpenOptions{});
  ASSERT_EQ(media.result(), 0);

  const StreamCounts counts = media.streams();
  EXPECT_GE(counts.video_tracks, 1);
  EXPECT_EQ(counts.attachments, c.attachments);
  EXPECT_EQ(counts.attached_pictures, c.attached_pictures);

  const auto packet = ReadFirstVideoPacket(media);
  ASSERT_TRUE(packet);
  EXPECT_EQ(media.format()->streams[packet->stream_index]->codecpar->codec_id, AV_CODEC_ID_H264);
  EXPECT_TRUE(packet->key);
}

// attach_front and attach_after carry a large binary and a cover JPEG,
// cover_first one cover JPEG; attach_size0 and attach_unknown hold only a Void
// where the attachments were.
INSTANTIATE_TEST_SUITE_P(
    Files, StreamLayout,
    ::testing::Values(StreamCase{"attach_front.mkv", "matroska", std::nullopt, 1, 1},
                      StreamCase{"attach_front.mkv", "matroska", "0", 1, 1},
                      StreamCase{"attach_front.mkv", "matroska", "1", 0, 0},
                      StreamCase{"attach_after.mkv", "matroska", std::nullopt, 1, 1},
                      StreamCase{"attach_after.mkv", "matroska", "1", 0, 0},
                      StreamCase{"cover_first.mkv", "matroska", std::nullopt, 0, 1},
                      StreamCase{"cover_first.mkv", "matroska", "1", 0, 0},
                      StreamCase{"attach_size0.mkv", "matroska", "1", 0, 0},
                      StreamCase{"attach_unknown.mkv", "matroska", std::nullopt, 0, 0},
                      StreamCase{"attach_unknown.mkv", "matroska", "1", 0, 0},
                      StreamCase{"h264_small.mkv", "matroska", "1", 0, 0},
                      StreamCase{"h264_small.mp4", "mov", std::nullopt, 0, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
      std::string name = info.param.file;
      std::replace(name.begin(), name.end(), '.', '_');
      return name + (info.param.value ? std::string("_option") + *info.param.value : "_absent");
    });

// An Attachments element of unknown size cannot be skipped: with the option
// it is rejected as invalid data and the header reader resynchronises on the
// next top-level element, so the file opens without its attachments. The
// Segment has unknown size too, so that FFmpeg otherwise reads them.
TEST(MatroskaSkipOption, UnknownSizeAttachmentsRejectedAndResynchronised) {
  const std::string copy = ::testing::TempDir() + "attach_unknown_in_unknown_segment_" +
                           std::to_string(getpid()) + ".mkv";
  ASSERT_TRUE(CopyWithUnknownSizeAttachments(MediaPath("attach_small.mkv"), copy));

  OpenedMedia stock(copy, "matroska", {});
  ASSERT_EQ(stock.result(), 0);
  EXPECT_EQ(stock.streams().attached_pictures, 1);

  OpenedMedia skipping(copy, "matroska", Skip("1"));
  ASSERT_EQ(skipping.result(), 0);
  const StreamCounts counts = skipping.streams();
  EXPECT_GE(counts.video_tracks, 1);
  EXPECT_EQ(counts.attachments, 0);
  EXPECT_EQ(counts.attached_pictures, 0);
  const auto packet = ReadFirstVideoPacket(skipping);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->key);
  std::remove(copy.c_str());
}

// Attachments between the tracks and the first cluster: the linear header pass
// and the seek-head pass each jump over the payload, reading only the element
// header (with a buffer's read-ahead) and the payload's last byte.
TEST(MatroskaSkipOption, FrontAttachmentsAreSkippedNotRead) {
  const std::string path = MediaPath("attach_front.mkv");
  const EbmlElement attachments = LargeAttachments(path);
  ASSERT_GT(attachments.end, 0);
  ASSERT_TRUE(ListedInSeekHead(path, kMatroskaAttachmentsId))
      << "fixture: the SeekHead must list the attachments";

  OpenedMedia stock(path, "matroska", {});
  OpenedMedia skipping(path, "matroska", Skip("1"));
  ASSERT_EQ(stock.result(), 0);
  ASSERT_EQ(skipping.result(), 0);

  const int64_t payload = attachments.payload_size();
  EXPECT_GE(stock.source().BytesReadWithin(attachments.payload_begin, attachments.end), payload);
  EXPECT_LT(skipping.source().bytes_read(), payload / 16);
  ExpectPayloadSkipped(skipping.source(), attachments);
  // The skip lands on the payload's last byte: once in the linear pass and,
  // since a skipped element does not count as parsed, once more in the
  // seek-head pass.
  EXPECT_EQ(SkipsOver(skipping.source(), attachments), 2);

  // Both opens continue at the same first packet.
  const auto stock_packet = ReadFirstVideoPacket(stock);
  const auto skipping_packet = ReadFirstVideoPacket(skipping);
  ASSERT_TRUE(stock_packet && skipping_packet);
  EXPECT_EQ(skipping_packet->pos, stock_packet->pos);
  EXPECT_EQ(skipping_packet->size, stock_packet->size);
  EXPECT_GT(skipping_packet->pos, attachments.end);
}

// Attachments after the clusters, listed in the SeekHead: the linear pass stops
// at the first cluster, so only the seek-head pass meets them, once, and skips.
TEST(MatroskaSkipOption, AttachmentsAfterClustersSkippedInSeekHeadPass) {
  const std::string path = MediaPath("attach_after.mkv");
  const auto children = SegmentChildren(path);
  const EbmlElement attachments = LargeAttachments(path);
  ASSERT_GT(attachments.end, 0);
  const auto cluster = FindChild(children, kMatroskaClusterId);
  ASSERT_TRUE(cluster);
  ASSERT_LT(cluster->begin, attachments.begin) << "fixture: attachments must follow a cluster";
  ASSERT_TRUE(ListedInSeekHead(path, kMatroskaAttachmentsId))
      << "fixture: the SeekHead must list the attachments";

  OpenedMedia stock(path, "matroska", {});
  OpenedMedia skipping(path, "matroska", Skip("1"));
  ASSERT_EQ(stock.result(), 0);
  ASSERT_EQ(skipping.result(), 0);

  EXPECT_GE(stock.source().BytesReadWithin(attachments.payload_begin, attachments.end),
            attachments.payload_size());
  ExpectPayloadSkipped(skipping.source(), attachments);
  EXPECT_EQ(SkipsOver(skipping.source(), attachments), 1);
  EXPECT_EQ(skipping.streams().attachments, 0);
}

}  // namespace
}  // namespace preview::test
