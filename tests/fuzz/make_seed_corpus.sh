#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the seed corpora of the fuzz targets into OUT_DIR/<target>/:
#   command_path_fuzzer    command sequences of both protocols, one URL a line
#   command_parsing_fuzzer frame sizes and aspect ratios followed by command text
#   session_media_fuzzer   tiny H.264/HEVC videos in Matroska and MP4, made with
#                          Debian's ffmpeg (key frame every 4 pictures at 10 fps,
#                          so 1000 ms lies between key frames); and the shapes of
#                          the corpus (tests/media/make_corpus.sh: GStreamer, VLC,
#                          the x264 command line, mkvmerge's options, ffmpeg's MP4
#                          variants, phones, many tracks, other encodings) by its
#                          own recipes, at most 64 pixels wide and 2 s long
#   mov_tables_fuzzer      a 7-byte header (the I/O buffer of the open by position,
#                          three seek targets; see the target's source) and an MP4
#                          file: every MP4 seed of session_media_fuzzer, and films
#                          whose video tables exceed a 1 KiB buffer (60 fps with
#                          B-frames and AAC, whose chunks alternate between 1 and 2
#                          video samples: an stsc of about 160 entries; 30 fps
#                          without B-frames; moov first and last)
#   session_reply_fuzzer   answers of a client server to a ranged request: byte 0
#                          = honest answers first, then the answer with its
#                          placeholders ($A $B $N $T $D, see the target's source);
#                          the video it serves is OUT_DIR/reply_video.mkv (256 KB,
#                          so that a run makes several requests)
# Usage: make_seed_corpus.sh OUT_DIR. Reuses OUT_DIR when neither this script nor the
# corpus's recipes have changed.
set -euo pipefail
out=${1:?usage: make_seed_corpus.sh OUT_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
media_scripts=$(cd "$here/../media" && pwd)
stamp=$(cat "${BASH_SOURCE[0]}" "$media_scripts"/{make_corpus.sh,corpus_edit.py,mp4_edit.py} |
  sha256sum | cut -c1-16)
[ -f "$out/.complete-$stamp" ] && exit 0
rm -rf "$out"
mkdir -p "$out/command_path_fuzzer" "$out/command_parsing_fuzzer" "$out/session_media_fuzzer" \
  "$out/session_reply_fuzzer" "$out/mov_tables_fuzzer"

# --- command sequences ------------------------------------------------------
p=velmorinpreviewqueltaarch64://
t=0123456789abcdef0123456789abcdef
u=fedcba9876543210fedcba9876543210
r=00112233445566778899aabbccddeeff
cmd=$out/command_path_fuzzer
printf '%s\n' "${p}capabilities/" "${p}session/capabilities/" >"$cmd/capabilities"
printf '%s\n' "${p}session/start/$t/8080/$r/matroska/1000/123456" "" "" \
  "${p}session/result/$t" "${p}session/stats/$t" "${p}session/release/$t" >"$cmd/session_start"
printf '%s\n' "${p}session/prepare/$t/8080/$r/mov/0/99999" "${p}session/cancel/$t" "" \
  "${p}session/result/$t" "${p}session/lease/$r/1" "${p}session/close/$r" \
  "${p}session/release/$t" >"$cmd/session_prepare"
printf '%s\n' "${p}session/start/$t/8080/$r/matroska/0/16" "${p}session/start/$u/8080/$r/mov/5/16" \
  "${p}session/result/$t" "" "${p}session/result/$u" "${p}start/$t/8080/$r/matroska/0" \
  >"$cmd/session_preempt"
printf '%s\n' "${p}start/$t/8080/$r/matroska/1000" "${p}result/$t" "" "" "${p}result/$t" \
  "${p}release/$t" "${p}session/start/$u/8080/$r/mov/0/16" >"$cmd/legacy_start"
printf '%s\n' "${p}start/$t/8080/$r/mov/604800000" "${p}cancel/$t" "${p}release/$t" \
  "${p}result/$t" >"$cmd/legacy_cancel"
printf '%s\n' "${p}session/lease/$r/999999999999" "${p}session/stats/$t" "${p}result/$t" \
  "${p}session/start/$t/1023/$r/matroska/1000/15" "${p}start/$t/65536/$r/avi/1/" >"$cmd/refusals"

# --- parsing: width, height, SAR (little-endian 32-bit) then text -----------
python3 - "$out/command_parsing_fuzzer" <<'PY'
import struct, sys
out = sys.argv[1]
cases = [
    (1920, 1080, 1, 1, b"session/start/0123456789abcdef0123456789abcdef/8080"),
    (720, 576, 64, 45, b"604800000"),
    (4096, 2161, 0, 1, b"0123456789abcdef0123456789abcdef"),
    (1, 1, 1, 1, b"a//b/"),
    (383, 217, 3, 2, b"999999999999"),
    (2, 1000000, 1000000, 1, b"65535"),
]
for i, (w, h, n, d, text) in enumerate(cases):
    with open(f"{out}/case{i}", "wb") as f:
        f.write(struct.pack("<iiii", w, h, n, d) + text)
PY

# --- tiny videos ------------------------------------------------------------
media=$out/session_media_fuzzer
card=(-f lavfi -i "testsrc2=size=64x36:rate=10:duration=1.6")
quiet=(-hide_banner -loglevel error -nostdin -y)
plain=(-map_metadata -1 -fflags +bitexact)
x264=(-c:v libx264 -preset ultrafast -g 4 -keyint_min 4 -sc_threshold 0 -pix_fmt yuv420p)
x265=(-c:v libx265 -preset ultrafast -pix_fmt yuv420p
      -x265-params "keyint=4:min-keyint=4:scenecut=0:info=0:log-level=error")
ffmpeg "${quiet[@]}" "${card[@]}" "${x264[@]}" -bf 0 "${plain[@]}" "$media/h264.mkv"
ffmpeg "${quiet[@]}" "${card[@]}" "${x264[@]}" -bf 2 -x264-params bframes=2 "${plain[@]}" "$media/h264_bframes.mp4"
ffmpeg "${quiet[@]}" "${card[@]}" "${x265[@]}" "${plain[@]}" "$media/hevc.mkv"
ffmpeg "${quiet[@]}" "${card[@]}" "${x265[@]}" -tag:v hvc1 "${plain[@]}" "$media/hevc.mp4"
ffmpeg "${quiet[@]}" "${card[@]}" "${x264[@]}" -movflags frag_keyframe+empty_moov \
  "${plain[@]}" "$media/h264_fragmented.mp4"
ffmpeg "${quiet[@]}" "${card[@]}" -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=1.6" \
  "${x264[@]}" -c:a aac -b:a 8k -shortest "${plain[@]}" "$media/h264_audio.mp4"
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc2=size=64x36:rate=10:duration=1.6" -ss 0.5 \
  "${x264[@]}" -output_ts_offset 3 "${plain[@]}" "$media/h264_offset.mkv"
# shellcheck source-path=SCRIPTDIR/../media source=make_corpus.sh
source "$media_scripts/make_corpus.sh"
MAX_WIDTH=64 MAX_SECONDS=2 AAC_SAMPLE_RATE=16000 AAC_BITRATE=8k FONT_BYTES=2000
require_tools
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
generate_into "$media" "$scratch" gstreamer gstreamer_hevc vlc x264_cli ffmpeg_mp4 phones mkvmerge \
  tracks encodings dvd handbrake
# --- MP4 files for the tables by position -----------------------------------
tables=$out/mov_tables_fuzzer
tiny=(-c:v libx264 -threads 1 -preset veryfast -pix_fmt yuv420p -sc_threshold 0)
ffmpeg "${quiet[@]}" -f lavfi -i "color=c=gray:s=64x36:r=60:d=6" \
  -f lavfi -i "aevalsrc=exprs='if(lt(mod(t\,1)\,0.02)\,0.3*sin(2*PI*440*t)\,0)':s=48000:d=6" \
  -map 0:v -map 1:a "${tiny[@]}" -g 30 -keyint_min 30 -bf 3 -c:a aac -b:a 8k -ac 1 \
  "${plain[@]}" "$scratch/stsc_60fps.mp4"
ffmpeg "${quiet[@]}" -i "$scratch/stsc_60fps.mp4" -c copy -movflags +faststart "${plain[@]}" \
  "$scratch/stsc_60fps_front.mp4"
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc2=size=64x36:rate=30:duration=12" "${tiny[@]}" -g 60 \
  -keyint_min 60 -bf 0 "${plain[@]}" "$scratch/nobframes_30fps.mp4"
# header: the buffer (0 = 1 KiB, 1 = 128 bytes, 2 = 512 bytes), then three targets
# (index entries, points of the time); the small MP4 seeds with 128 bytes, so that
# their tables too are read by position
seed() { # header bytes (printf escapes), file, name
  { printf '%b' "$1"; cat "$2"; } >"$tables/$3"
}
for f in "$media"/*.mp4 "$media"/*.mov "$media"/*.m4v; do
  [ -f "$f" ] && seed '\x01\x80\x03\x40\x00\x80\x10' "$f" "$(basename "$f")"
done
seed '\x00\x80\x05\x20\x00\x80\x40' "$scratch/stsc_60fps.mp4" stsc_60fps.mp4
seed '\x02\xff\xff\x10\x00\x80\x00' "$scratch/stsc_60fps.mp4" stsc_60fps_512.mp4
seed '\x00\x80\xc8\x7f\xff\x80\x64' "$scratch/stsc_60fps_front.mp4" stsc_60fps_front.mp4
seed '\x00\x80\x3c\x60\x00\x80\x01' "$scratch/nobframes_30fps.mp4" nobframes_30fps.mp4
# --- answers to a ranged request ---------------------------------------------
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc2=size=320x180:rate=10:duration=3" \
  -c:v libx264 -preset ultrafast -qp 4 -g 10 -keyint_min 10 -sc_threshold 0 -pix_fmt yuv420p \
  -bf 0 "${plain[@]}" "$out/reply_video.mkv"
reply=$out/session_reply_fuzzer
ok='HTTP/1.1 206 Partial Content\r\nContent-Range: bytes $A-$B/$T\r\nContent-Length: $N\r\n'
printf "\x03${ok}Connection: close\r\n\r\n\$D" >"$reply/exact"
printf "\x01${ok}\r\n\$D\$D" >"$reply/body_past_range"
printf '\x01HTTP/1.1 206 Partial Content\r\nContent-Range: bytes $A-$A/$T\r\nContent-Length: 1\r\n\r\nx' \
  >"$reply/short_range"
printf '\x00HTTP/1.1 206 OK\r\nContent-Range: bytes $A-$B/$T\r\nIcy-MetaInt: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nx\x01\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n' \
  >"$reply/icy_chunked"
printf '\x02HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="a", nonce="1", stale=true\r\nContent-Length: 0\r\n\r\n' \
  >"$reply/challenge"
printf '\x00HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\n\r\n' >"$reply/redirect"
printf '\x00HTTP/1.1 200 OK\r\nContent-Length: $T\r\n\r\n$D' >"$reply/whole"
touch "$out/.complete-$stamp"
ls -l "$media" >&2
