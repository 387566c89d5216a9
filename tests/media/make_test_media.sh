#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the video files the tests read, with Debian's ffmpeg and mkvtoolnix.
#
#   make_test_media.sh OUTDIR          generate (or take from the cache) and link into OUTDIR
#   make_test_media.sh --check OUTDIR  the same, then verify every file with ffprobe
#
# The output is deterministic. It is cached in
#   ${VELMORIN_CACHE_DIR:-$HOME/.cache/vfs.velmorin.preview}/media-<key>/
# where <key> is the start of the sha256 of this script and its two helpers; OUTDIR
# receives one symlink per file. See README.md for the picture scheme and the files.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly HERE
readonly MKV_EDIT="$HERE/mkv_edit.py"
readonly MP4_EDIT="$HERE/mp4_edit.py"

usage() {
  echo "usage: $0 [--check] OUTDIR" >&2
  exit 2
}

CHECK=0
if [[ ${1:-} == --check ]]; then
  CHECK=1
  shift
fi
[[ $# -eq 1 && -n $1 ]] || usage
OUTDIR=$1

KEY=$(cat "$HERE/make_test_media.sh" "$MKV_EDIT" "$MP4_EDIT" | sha256sum | cut -c1-16)
readonly CACHE_ROOT=${VELMORIN_CACHE_DIR:-$HOME/.cache/vfs.velmorin.preview}
readonly CACHE="$CACHE_ROOT/media-$KEY"

die() {
  echo "make_test_media.sh: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------
# Linking OUTDIR to the cache
# ---------------------------------------------------------------------------
link_outdir() {
  mkdir -p "$OUTDIR"
  local path name
  # Drop links left by an older cache; never touch regular files or the hidden
  # links that a concurrent run is about to rename.
  for path in "$OUTDIR"/*; do
    [[ -L $path ]] || continue
    name=${path##*/}
    [[ $(readlink "$path") == "$CACHE/$name" && -e $CACHE/$name ]] || rm -f "$path"
  done
  for path in "$CACHE"/*; do
    name=${path##*/}
    [[ $(readlink "$OUTDIR/$name" 2>/dev/null) == "$path" ]] && continue
    # A rename replaces an existing entry atomically, so concurrent runs can share OUTDIR.
    ln -s "$path" "$OUTDIR/.$name.$$" && mv -Tf "$OUTDIR/.$name.$$" "$OUTDIR/$name"
  done
}

# ---------------------------------------------------------------------------
# Generation
# ---------------------------------------------------------------------------
require_tools() {
  local missing=() tool
  for tool in ffmpeg ffprobe mkvmerge mkvpropedit python3 sha256sum flock; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    echo "make_test_media.sh: missing tool(s): ${missing[*]}" >&2
    echo "  (Debian packages: ffmpeg for ffmpeg/ffprobe, mkvtoolnix for mkvmerge/mkvpropedit," >&2
    echo "   python3, coreutils for sha256sum, util-linux for flock; scripts/setup.sh installs them)" >&2
    exit 1
  fi
  local enc encoders
  encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
  for enc in libx264 libx265 libvpx-vp9 aac mjpeg; do
    [[ $encoders == *" $enc "* ]] || die "ffmpeg lacks the encoder $enc"
  done
}

# Common ffmpeg invocation: quiet, overwrite, bit-exact muxing and encoding.
ff() {
  ffmpeg -nostdin -hide_banner -loglevel error -y "$@"
}
readonly BITEXACT=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1)
readonly X264=(-c:v libx264 -threads 1 -x264-params keyint=50:min-keyint=50:scenecut=0)
readonly X265_PARAMS=keyint=50:min-keyint=50:scenecut=0:open-gop=0:bframes=0:frame-threads=1:pools=none:log-level=error
readonly MKVMERGE=(mkvmerge -q --engage no_variable_data --disable-track-statistics-tags)

# Filter graph of the test picture, labelled [v]: a flat grey level per 2-second segment
# k (Y = 32 + 12k, limited range; frame N is in segment floor(N/50) at 25 fps), Cb 128 in
# the first second of a segment and 96 in the second, Cr 128, plus a zero-mean drifting
# texture of about +-14 luma so that encoders and JPEG pictures are not trivially small.
# setsar=1 undoes the aspect correction that scaling the 16x16 base would otherwise carry.
# Arguments: width height seconds [output pix_fmt] [working pix_fmt] [luma expression].
picture() {
  local w=$1 h=$2 d=$3 out=${4:-yuv420p} work=${5:-yuv420p} luma=${6:-32+12*floor(N/50)}
  printf '%s' \
    "color=c=black:s=16x16:r=25:d=$d,format=$work," \
    "geq=lum='$luma':cb='128-32*mod(floor(N/25),2)':cr=128," \
    "scale=$w:$h:flags=neighbor[base];" \
    "color=c=black:s=320x180:r=25:d=0.04,format=$work," \
    "geq=lum='128+9*sin(2*PI*4*X/W)*cos(2*PI*3*Y/H)+5*sin(2*PI*(11*X/W+7*Y/H))':cb=128:cr=128," \
    "loop=loop=-1:size=1,scroll=horizontal=0.01,scale=$w:$h:flags=bicubic[tex];" \
    "[base][tex]blend=all_mode=grainmerge:shortest=1,format=$out,setsar=1[v]"
}

# Video-only H.264 Matroska from the test picture: name w h seconds [extra ffmpeg args].
h264_mkv() {
  local out=$1 w=$2 h=$3 d=$4
  shift 4
  ff -filter_threads 1 -filter_complex "$(picture "$w" "$h" "$d")" -map '[v]' \
    "${X264[@]}" "$@" "${BITEXACT[@]}" "$out"
}

# Mono AAC sine tone in an M4A file: name seconds.
aac_m4a() {
  ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$2" \
    -c:a aac -b:a 40k -ac 1 "${BITEXACT[@]}" "$1"
}

job_h264_small() {
  h264_mkv "$S/h264_small_video.mkv" 320 180 20 -preset veryfast -bf 0
  aac_m4a "$S/tone20.m4a" 20
  # mkvmerge starts both tracks at 0; ffmpeg's Matroska muxer would shift the video
  # by the AAC encoder delay.
  "${MKVMERGE[@]}" -o "$O/h264_small.mkv" "$S/h264_small_video.mkv" "$S/tone20.m4a"
  ff -i "$S/h264_small_video.mkv" -i "$S/tone20.m4a" -map 0:v -map 1:a -c copy \
    "${BITEXACT[@]}" "$O/h264_small.mp4"
  # Fragmented MP4, one fragment per key frame: with a global sidx at the front,
  # and without any index (no sidx, no mfra at the end).
  ff -i "$S/h264_small_video.mkv" -c copy \
    -movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx "${BITEXACT[@]}" \
    "$O/h264_frag_sidx.mp4"
  ff -i "$S/h264_small_video.mkv" -c copy \
    -movflags +frag_keyframe+empty_moov+default_base_moof+skip_trailer "${BITEXACT[@]}" \
    "$O/h264_frag_bare.mp4"
}

job_hevc_small() {
  ff -filter_threads 1 -filter_complex "$(picture 320 180 20)" -map '[v]' \
    -c:v libx265 -preset ultrafast -x265-params "$X265_PARAMS" "${BITEXACT[@]}" \
    "$O/hevc_small.mkv"
  ff -i "$O/hevc_small.mkv" -c copy -tag:v hvc1 "${BITEXACT[@]}" "$O/hevc_small.mp4"
}

job_hevc10_small() {
  ff -filter_threads 1 -filter_complex "$(picture 320 180 10 yuv420p10le)" -map '[v]' \
    -c:v libx265 -preset ultrafast -profile:v main10 -x265-params "$X265_PARAMS" \
    "${BITEXACT[@]}" "$O/hevc10_small.mkv"
}

job_bframes() {
  # B-frames with the default pyramid: the first decode time lies before the first
  # presentation time, which the MP4 muxer expresses with an edit list.
  ff -filter_threads 1 -filter_complex "$(picture 320 180 20)" -map '[v]' \
    "${X264[@]}" -preset veryfast -bf 3 "${BITEXACT[@]}" "$O/h264_bframes_end.mp4"
  ff -i "$O/h264_bframes_end.mp4" -c copy -movflags +faststart "${BITEXACT[@]}" \
    "$O/h264_bframes_front.mp4"
}

job_opengop() {
  # Open GOPs: each key frame after the first is a recovery point that B-frames
  # before it reference, so it is decoded before frames that are shown earlier.
  # With three B-frames always placed (b-adapt 0) its decode time lies 120 ms
  # before its presentation time, 40 ms more than the stream's start delay, so a
  # seek to 1960..1999 ms reaches the key frame shown at 2000 ms.
  ff -filter_threads 1 -filter_complex "$(picture 320 180 20)" -map '[v]' -c:v libx264 \
    -threads 1 -preset veryfast \
    -x264-params keyint=50:min-keyint=50:scenecut=0:open-gop=1:b-adapt=0:bframes=3 \
    "${BITEXACT[@]}" "$O/h264_opengop.mp4"
}

job_live() {
  # Written as a live stream into a pipe: no Cues (no index at all), no duration,
  # a Segment of unknown size.
  ff -filter_threads 1 -filter_complex "$(picture 640 360 10)" -map '[v]' \
    "${X264[@]}" -preset ultrafast -crf 12 "${BITEXACT[@]}" -live 1 -f matroska - \
    >"$O/h264_live.mkv"
}

job_h264_1080p() {
  h264_mkv "$O/h264_1080p.mkv" 1920 1080 6 -preset ultrafast
  ff -i "$O/h264_1080p.mkv" -c copy "${BITEXACT[@]}" "$O/h264_1080p.mp4"
}

job_hevc_1080p() {
  ff -filter_threads 1 -filter_complex "$(picture 1920 1080 6)" -map '[v]' \
    -c:v libx265 -preset ultrafast -x265-params "$X265_PARAMS" "${BITEXACT[@]}" \
    "$O/hevc_1080p.mkv"
}

# Benchmark media: 1080p with natural-looking detail (test pattern plus film-grain
# noise), so that key frames have the size of real footage (about 170 KB for
# H.264) rather than the few tens of KB of the flat test picture. Not in the
# catalog: they do not follow the grey-level scheme.
detail_picture() {
  printf '%s' "testsrc2=s=1920x1080:r=25:d=6,noise=alls=6:allf=t+u:all_seed=7,format=yuv420p"
}

job_detail_1080p() {
  ff -filter_threads 1 -f lavfi -i "$(detail_picture)" "${X264[@]}" -preset veryfast -crf 21 \
    "${BITEXACT[@]}" "$O/h264_1080p_detail.mkv"
  ff -filter_threads 1 -f lavfi -i "$(detail_picture)" -c:v libx265 -preset ultrafast -crf 24 \
    -x265-params "$X265_PARAMS" "${BITEXACT[@]}" "$O/hevc_1080p_detail.mkv"
}

job_h264_2160p() {
  h264_mkv "$O/h264_2160p.mkv" 3840 2160 4 -preset ultrafast
}

job_h264_4096x2160() {
  h264_mkv "$O/h264_4096x2160.mkv" 4096 2160 4 -preset ultrafast
}

job_h264_4096x2161() {
  # x264 needs even sizes for 4:2:0 but not for 4:4:4, so the odd height is real:
  # the Matroska header and the SPS both say 4096x2161.
  ff -filter_threads 1 -filter_complex "$(picture 4096 2161 2 yuv444p yuv444p)" -map '[v]' \
    "${X264[@]}" -preset ultrafast "${BITEXACT[@]}" "$O/h264_4096x2161.mkv"
}

job_anamorphic() {
  ff -filter_threads 1 -filter_complex "$(picture 720 576 6);[v]setsar=64/45[a]" -map '[a]' \
    "${X264[@]}" -preset veryfast -bf 0 "${BITEXACT[@]}" "$O/anamorphic_720x576.mkv"
}

job_vp9() {
  ff -filter_threads 1 -filter_complex "$(picture 320 180 4)" -map '[v]' \
    -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -threads 1 -row-mt 0 -lag-in-frames 0 \
    -g 50 -keyint_min 50 -b:v 150k "${BITEXACT[@]}" "$O/vp9.mkv"
}

job_attachments() {
  h264_mkv "$S/attach_video.mkv" 320 180 10 -preset veryfast -bf 0
  # Attachments of mkvmerge output lie between Tracks and the first Cluster.
  "${MKVMERGE[@]}" -o "$O/attach_front.mkv" \
    --attachment-name blob.bin --attachment-mime-type application/octet-stream \
    --attach-file "$S/blob.bin" \
    --attachment-name cover.jpg --attachment-mime-type image/jpeg \
    --attach-file "$S/cover.jpg" "$S/attach_video.mkv"
  "${MKVMERGE[@]}" -o "$O/attach_small.mkv" \
    --attachment-name cover.jpg --attachment-mime-type image/jpeg \
    --attach-file "$S/cover.jpg" "$S/attach_video.mkv"
  # mkvpropedit appends the Attachments element after the clusters and adds it to the
  # SeekHead; fixed UIDs keep the output deterministic.
  "${MKVMERGE[@]}" -o "$S/attach_after.mkv" "$S/attach_video.mkv"
  mkvpropedit -q "$S/attach_after.mkv" \
    --attachment-name blob.bin --attachment-mime-type application/octet-stream \
    --attachment-uid 1 --add-attachment "$S/blob.bin" \
    --attachment-name cover.jpg --attachment-mime-type image/jpeg \
    --attachment-uid 2 --add-attachment "$S/cover.jpg"
  mv "$S/attach_after.mkv" "$O/attach_after.mkv"
  python3 "$MKV_EDIT" size0 "$O/attach_small.mkv" "$O/attach_size0.mkv" >/dev/null
  python3 "$MKV_EDIT" unknown-size "$O/attach_small.mkv" "$O/attach_unknown.mkv" >/dev/null
}

job_cover_first() {
  h264_mkv "$S/cover_main.mkv" 320 180 10 -preset veryfast -bf 0
  # A second H.264 track with a flat light picture (Y 224): a preview showing it took
  # the wrong stream.
  ff -filter_threads 1 -filter_complex "$(picture 160 90 10 yuv420p yuv420p 224)" \
    -map '[v]' "${X264[@]}" -preset veryfast -bf 0 "${BITEXACT[@]}" "$S/cover_decoy.mkv"
  aac_m4a "$S/tone10.m4a" 10
  # Streams as FFmpeg lists them: 0 audio, 1 main video, 2 second video, 3 cover
  # (attached picture, made from the attachment after all tracks).
  "${MKVMERGE[@]}" -o "$O/cover_first.mkv" \
    --attachment-name cover.jpg --attachment-mime-type image/jpeg \
    --attach-file "$S/cover.jpg" \
    "$S/tone10.m4a" "$S/cover_main.mkv" "$S/cover_decoy.mkv"
  # MP4: the cover (covr item in udta) is moved ahead of the tracks, so it is stream 0.
  ff -i "$S/cover_main.mkv" -i "$S/tone10.m4a" -i "$S/cover.jpg" \
    -map 0:v -map 1:a -map 2:v -c copy -disposition:v:1 attached_pic \
    "${BITEXACT[@]}" "$S/cover_tracks_first.mp4"
  python3 "$MP4_EDIT" cover-first "$S/cover_tracks_first.mp4" "$O/cover_first.mp4"
}

job_sample() {
  # The bundled sample is for people to look at: FFmpeg's colourful test pattern
  # with its running frame counter, so that every preview visibly differs.
  ff -filter_threads 1 -f lavfi -i "testsrc2=s=640x360:r=25:d=30,format=yuv420p" \
    "${X264[@]}" -preset veryfast -bf 0 -crf 33 "${BITEXACT[@]}" "$S/sample_video.mkv"
  aac_m4a "$S/tone30.m4a" 30
  "${MKVMERGE[@]}" -o "$O/sample.mkv" "$S/sample_video.mkv" "$S/tone30.m4a"
}

# ---------------------------------------------------------------------------
# Seek bar film: the client demo's drag test in real Kodi
# ---------------------------------------------------------------------------
job_seekbar_1080p() {
  # 10 minutes of 1920x1080 H.264 at 1 frame/s, a key frame every 2 s: FFmpeg's test
  # pattern with its running clock, its hue turning once every 10 s so that neighbouring
  # key frames differ in colour at a glance (and in a screenshot). One frame a second
  # keeps it quick to make; previews only ever decode the key frames.
  ff -filter_threads 1 -f lavfi -i "testsrc2=s=1920x1080:r=1:d=600,hue=h=36*t,format=yuv420p" \
    -c:v libx264 -threads 1 -x264-params keyint=2:min-keyint=2:scenecut=0 \
    -preset veryfast -bf 0 -crf 28 "${BITEXACT[@]}" "$O/seekbar_1080p.mkv"
}

# ---------------------------------------------------------------------------
# Long MP4 films and MP4 tracks that are not video (the sample-table skip)
# ---------------------------------------------------------------------------
# A 3-hour film shape: 24 fps H.264 with B-frames, four AAC audio tracks, moov at
# the end. The moov's size depends on the sample counts, not on the bit rates, so
# the picture is a tiny flat grey and the audio mostly silence with a short tone
# every second (so that AAC frame sizes vary and every audio track carries a full
# stsz, as real audio does). An 8-second MP4 segment (key frame every 2 s; 8 s of
# 48 kHz audio are exactly 375 AAC frames) is looped without
# re-encoding; an MP4 intermediate keeps the durations exact (one stts entry per
# track instead of Matroska's alternating millisecond steps). ffmpeg's loop adds a
# little to each 8 s: the last key frame, nominally at 10796 s, lies 32 ms later.
job_long_film() {
  ff -f lavfi -i "color=c=gray:s=64x36:r=24:d=8" \
    -f lavfi -i "aevalsrc=exprs='if(lt(mod(t\,1)\,0.02)\,0.3*sin(2*PI*440*t)\,0)':s=48000:d=8" \
    -map 0:v -map 1:a -c:v libx264 -threads 1 -preset veryfast -bf 3 \
    -x264-params keyint=48:min-keyint=48:scenecut=0 -c:a aac -b:a 8k -ac 1 \
    "${BITEXACT[@]}" "$S/film_segment.mp4"
  ff -stream_loop -1 -i "$S/film_segment.mp4" -map 0:v -map 0:a -map 0:a -map 0:a -map 0:a \
    -c copy -t 10800 "${BITEXACT[@]}" "$O/h264_3h_4audio.mp4"
  # The same film in Matroska, for the benchmark.
  ff -i "$O/h264_3h_4audio.mp4" -map 0 -c copy "${BITEXACT[@]}" "$O/h264_3h_4audio.mkv"
}

# Films whose video tables alone exceed a run's 8 MiB, or come close, for the
# demuxer option that reads those tables by position: made like h264_3h_4audio.mp4
# (a tiny grey picture, a key frame every 2 s, one mostly silent AAC track, an
# 8-second segment looped without re-encoding, moov at the end). 2.5 hours at 60 fps
# with B-frames (a sports or game recording: the muxer's chunks alternate between one
# and two video samples, so stsc has an entry per chunk), 6 hours at 24 fps with
# B-frames, and 3 hours at 24 fps without B-frames (no ctts).
long_segment() { # fps, B-frames, output
  ff -f lavfi -i "color=c=gray:s=64x36:r=$1:d=8" \
    -f lavfi -i "aevalsrc=exprs='if(lt(mod(t\,1)\,0.02)\,0.3*sin(2*PI*440*t)\,0)':s=48000:d=8" \
    -map 0:v -map 1:a -c:v libx264 -threads 1 -preset veryfast -bf "$2" \
    -x264-params "keyint=$(($1 * 2)):min-keyint=$(($1 * 2)):scenecut=0" -c:a aac -b:a 8k -ac 1 \
    "${BITEXACT[@]}" "$3"
}
job_long_films() {
  long_segment 60 3 "$S/segment_60fps.mp4"
  ff -stream_loop -1 -i "$S/segment_60fps.mp4" -map 0:v -map 0:a -c copy -t 9000 \
    "${BITEXACT[@]}" "$O/h264_150m_60fps.mp4"
  long_segment 24 3 "$S/segment_24fps.mp4"
  ff -stream_loop -1 -i "$S/segment_24fps.mp4" -map 0:v -map 0:a -c copy -t 21600 \
    "${BITEXACT[@]}" "$O/h264_6h_24fps.mp4"
  long_segment 24 0 "$S/segment_24fps_nob.mp4"
  ff -stream_loop -1 -i "$S/segment_24fps_nob.mp4" -map 0:v -map 0:a -c copy -t 10800 \
    "${BITEXACT[@]}" "$O/h264_3h_nobframes.mp4"
}

# Audio tracks in the shapes the skip must leave harmless: a fragmented MP4 with an
# audio track (its samples come from the fragments, not from the moov), and an MP4
# whose audio track, listed first, has an edit list (an empty edit of 500 ms before
# the AAC priming) while the video track after it has its own (B-frames).
job_audio_tracks() {
  # 400 kbit/s: a second of the interleaved tracks spans more than the reader's
  # 32 KiB buffer, as in real files, so indexed audio fragments make FFmpeg
  # grow that buffer.
  h264_mkv "$S/frag_video.mkv" 320 180 20 -preset veryfast -bf 0 -b:v 400k
  aac_m4a "$S/frag_tone.m4a" 20
  # A fragmented file has no edit list for the AAC priming: make_non_negative keeps the
  # video's times (ffmpeg's default here would move every key frame but the first by 21 ms).
  ff -i "$S/frag_video.mkv" -i "$S/frag_tone.m4a" -map 0:v -map 1:a -c copy \
    -avoid_negative_ts make_non_negative \
    -movflags +frag_keyframe+empty_moov+default_base_moof "${BITEXACT[@]}" \
    "$O/h264_frag_audio.mp4"
  ff -filter_threads 1 -filter_complex "$(picture 320 180 20)" -map '[v]' \
    "${X264[@]}" -preset veryfast -bf 3 "${BITEXACT[@]}" "$S/edit_video.mp4"
  ff -itsoffset 0.5 -i "$S/frag_tone.m4a" -i "$S/edit_video.mp4" -map 0:a -map 1:v -c copy \
    "${BITEXACT[@]}" "$O/h264_audio_edit.mp4"
  # Fragmented with an audio track and a global sidx (one per track), as
  # +global_sidx writes it: the index then names the fragments of both tracks.
  ff -i "$S/frag_video.mkv" -i "$S/frag_tone.m4a" -map 0:v -map 1:a -c copy \
    -avoid_negative_ts make_non_negative \
    -movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx "${BITEXACT[@]}" \
    "$O/h264_frag_sidx_audio.mp4"
  # Video and audio with every sample description between the other tables of its stbl
  # (stts, stsc, ...) and the sample size and chunk offset tables.
  ff -i "$S/frag_video.mkv" -i "$S/frag_tone.m4a" -map 0:v -map 1:a -c copy \
    "${BITEXACT[@]}" "$S/stsd_first.mp4"
  python3 "$MP4_EDIT" stsd-late "$S/stsd_first.mp4" "$O/h264_stsd_late.mp4"
}

# More tracks than a small stream limit: a disc remux shape (video first, three
# audio and ten subtitle tracks, Cues), a Matroska file whose video is the tenth
# track (after nine subtitle tracks), and an MP4 with nine audio tracks and the
# video as the tenth.
job_many_tracks() {
  h264_mkv "$S/many_video.mkv" 320 180 20 -preset veryfast -bf 0
  aac_m4a "$S/many_tone.m4a" 20
  local i t subs=()
  for i in 1 2 3 4 5 6 7 8 9 10; do
    for t in 0 2 4 6 8 10 12 14 16 18; do
      printf '%d\n00:00:%02d,000 --> 00:00:%02d,500\nTrack %d line %d\n\n' \
        $((t / 2 + 1)) "$t" "$t" "$i" $((t / 2 + 1))
    done >"$S/sub$i.srt"
    subs+=("$S/sub$i.srt")
  done
  "${MKVMERGE[@]}" -o "$O/remux_many_tracks.mkv" "$S/many_video.mkv" \
    "$S/many_tone.m4a" "$S/many_tone.m4a" "$S/many_tone.m4a" "${subs[@]}"
  "${MKVMERGE[@]}" -o "$O/video_tenth.mkv" "${subs[@]:0:9}" "$S/many_video.mkv"
  ff -i "$S/many_video.mkv" -i "$S/many_tone.m4a" -map 1:a -map 1:a -map 1:a -map 1:a \
    -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a -map 0:v -c copy "${BITEXACT[@]}" \
    "$O/h264_10tracks.mp4"
}

# ---------------------------------------------------------------------------
# Index limits: Matroska files without a usable index or with a costly one, an
# MP4 index atom that asks for gigabytes; the largest legitimate allocations
# ---------------------------------------------------------------------------
job_index_limits() {
  # One group of pictures (3 s, one key frame): its Cues hold a single cue
  # point, which FFmpeg ignores, so the file has no usable index.
  ff -filter_threads 1 -filter_complex "$(picture 320 180 3)" -map '[v]' "${X264[@]}" \
    -x264-params keyint=250:min-keyint=250:scenecut=0 "${BITEXACT[@]}" "$O/h264_one_cue.mkv"
  # The same clip with 300,000 cue points in descending time order (4.7 MB of
  # Cues, all pointing at its one cluster).
  python3 "$MKV_EDIT" descending-cues "$O/h264_one_cue.mkv" "$O/h264_desc_cues.mkv" 300000
  # Written live (no Cues) and larger than a session run's 8 MiB: noise keeps
  # it from compressing; key frames every 2 s.
  ff -f lavfi -i "testsrc2=s=640x360:r=25:d=3,noise=alls=40:allf=t+u,format=yuv420p" \
    "${X264[@]}" -preset ultrafast -crf 14 "${BITEXACT[@]}" -live 1 -f matroska \
    "$O/h264_live_large.mkv"
  # A 2-second MP4 whose stsz claims a constant sample size and 150,000,000
  # samples: FFmpeg's index builder sizes its table by the count (3.6 GB).
  ff -filter_threads 1 -filter_complex "$(picture 320 180 2)" -map '[v]' "${X264[@]}" \
    "${BITEXACT[@]}" "$S/stsz_source.mp4"
  python3 "$MP4_EDIT" stsz-count "$S/stsz_source.mp4" "$O/mp4_stsz_huge_count.mp4" 150000000
}

job_large_legit() {
  # The largest legitimate allocations FFmpeg makes for us. A 4096x2160 HEVC
  # Main 10 picture (one key frame): a 17 MiB luma plane.
  ff -filter_threads 1 -filter_complex "$(picture 4096 2160 1 yuv420p10le)" -map '[v]' \
    -c:v libx265 -preset ultrafast -profile:v main10 -x265-params "$X265_PARAMS" \
    "${BITEXACT[@]}" "$O/hevc10_4096x2160.mkv"
  # A 3-hour MP4 at 60 frames per second (648,000 samples, key frames every
  # 2 s): FFmpeg's index of it is one 15.5 MB table. A tiny 2-second clip
  # copied 5,400 times in a row.
  ff -f lavfi -i "testsrc2=s=64x36:r=60:d=2,format=yuv420p" -c:v libx264 -threads 1 \
    -preset ultrafast -x264-params keyint=120:min-keyint=120:scenecut=0 "${BITEXACT[@]}" \
    "$S/tiny_2s.mp4"
  ff -stream_loop 5399 -i "$S/tiny_2s.mp4" -c copy "${BITEXACT[@]}" "$O/h264_3h_60fps.mp4"
}

# Inputs shared by several jobs: the cover picture and the incompressible attachment.
make_shared_inputs() {
  ff -f lavfi -i testsrc=s=320x180:r=1:d=1 -frames:v 1 -pix_fmt yuvj420p -q:v 5 \
    "${BITEXACT[@]}" "$S/cover.jpg"
  # 6 MiB + 12345 bytes of SHAKE-256 output: random-looking and identical on every run.
  python3 -c 'import hashlib, sys
sys.stdout.buffer.write(hashlib.shake_256(b"velmorin test attachment").digest(6 * 1048576 + 12345))' \
    >"$S/blob.bin"
}

# ---------------------------------------------------------------------------
# Picture fidelity: colour, HDR, turned and interlaced videos, and their references
# ---------------------------------------------------------------------------
# Six 75% colour bars (red, yellow, green, cyan, blue, magenta, 320 pixels each at
# 1920 wide) as 8-bit RGB, labelled [bars]: w h seconds.
colour_bars() {
  local w=$(($1 / 6)) h=$2 d=$3 i=0 colour chain="" labels=""
  for colour in BF0000 BFBF00 00BF00 00BFBF 0000BF BF00BF; do
    chain+="color=c=0x$colour:s=${w}x$h:r=25:d=$d[c$i];"
    labels+="[c$i]"
    i=$((i + 1))
  done
  printf '%s' "$chain${labels}hstack=inputs=6,format=gbrp[bars]"
}
readonly PICTURE_X264=(-c:v libx264 -threads 1 -preset veryfast -x264-params keyint=5:min-keyint=5:scenecut=0)
readonly PICTURE_X265=keyint=5:min-keyint=5:scenecut=0:open-gop=0:bframes=0:frame-threads=1:pools=none:log-level=error:repeat-headers=1
# A reference picture: the first frame of a video as Debian's ffmpeg shows it,
# scaled to the preview size, raw RGB 8-bit: in out w h [filters before scaling].
reference_rgb() {
  local filters=${5:+$5,}
  ff -i "$1" -frames:v 1 -vf "${filters}scale=$3:$4:flags=area,format=rgb24" -f rawvideo "$2"
}
# Tone mapping as a player without our picture step would do it: linear light,
# BT.709 primaries, Hable's curve.
readonly TONEMAP="zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p"

job_picture_bars() {
  # SDR HD bars, BT.709 matrix and tags.
  ff -filter_threads 1 -filter_complex \
    "$(colour_bars 1920 1080 0.4);[bars]scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[v]" \
    -map '[v]' "${PICTURE_X264[@]}" -colorspace bt709 -color_primaries bt709 -color_trc bt709 \
    -color_range tv "${BITEXACT[@]}" "$O/bars_bt709.mkv"
  reference_rgb "$O/bars_bt709.mkv" "$O/bars_bt709.ref.rgb" 384 216 \
    "scale=in_color_matrix=bt709:in_range=tv"
}

# The bars in BT.2020 with an HDR transfer, HEVC Main10: name transfer w h
# [x265 parameters]. SDR white is placed at 100 cd/m2.
hdr_bars() {
  local name=$1 trc=$2 w=$3 h=$4 params=$PICTURE_X265${5:+:$5}
  ff -filter_threads 1 -filter_complex \
    "$(colour_bars "$w" "$h" 0.4);[bars]zscale=tin=bt709:pin=bt709:min=bt709:rin=full:t=$trc:p=bt2020:m=2020_ncl:r=limited:npl=100,format=yuv420p10le[v]" \
    -map '[v]' -c:v libx265 -preset ultrafast -x265-params "$params" \
    -color_primaries bt2020 -color_trc "$trc" -colorspace bt2020nc -color_range tv \
    "${BITEXACT[@]}" "$O/$name.mkv"
}
readonly HDR10_PARAMS="hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400"

job_picture_hdr10() {
  hdr_bars bars_hdr10 smpte2084 1920 1080 "$HDR10_PARAMS"
  ff -i "$O/bars_hdr10.mkv" -c copy -tag:v hvc1 "${BITEXACT[@]}" "$O/bars_hdr10.mp4"
  reference_rgb "$O/bars_hdr10.mkv" "$O/bars_hdr10.ref.rgb" 384 216 \
    "$TONEMAP,scale=in_color_matrix=bt709:in_range=tv"
  hdr_bars bars_hdr10_2160p smpte2084 3840 2160 "$HDR10_PARAMS"
}

job_picture_hlg() {
  hdr_bars bars_hlg arib-std-b67 1920 1080 \
    "colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc"
  ff -i "$O/bars_hlg.mkv" -c copy -tag:v hvc1 "${BITEXACT[@]}" "$O/bars_hlg.mp4"
  reference_rgb "$O/bars_hlg.mkv" "$O/bars_hlg.ref.rgb" 384 216 \
    "$TONEMAP,scale=in_color_matrix=bt709:in_range=tv"
}

# A 640x360 test card turned by its track matrix as phones store it, and the same
# turn as the Matroska projection roll; references made by ffmpeg's own turning.
job_picture_turned() {
  ff -f lavfi -i testsrc2=s=640x360:r=25:d=0.4 -pix_fmt yuv420p "${PICTURE_X264[@]}" \
    "${BITEXACT[@]}" "$S/turned_0.mp4"
  local degrees
  for degrees in 90 180 270; do
    python3 "$MP4_EDIT" rotate "$degrees" "$S/turned_0.mp4" "$O/turned_$degrees.mp4"
  done
  reference_rgb "$O/turned_90.mp4" "$O/turned_90.ref.rgb" 120 216
  reference_rgb "$O/turned_180.mp4" "$O/turned_180.ref.rgb" 384 216
  reference_rgb "$O/turned_270.mp4" "$O/turned_270.ref.rgb" 120 216
  # Matroska turns counter-clockwise: a roll of -90 degrees is the MP4 file's 90.
  "${MKVMERGE[@]}" -o "$O/turned_90.mkv" --projection-pose-roll 0:-90 "$S/turned_0.mp4"
}

# A light bar 96 pixels wide moving right by 48 pixels per field over dark grey,
# 1080i25 top field first (x264 MBAFF), and the same motion progressive at 25 fps
# (the first field's moments).
job_picture_interlaced() {
  local motion="color=c=0x404040:s=1920x1080:r=50:d=0.8[bg];color=c=0xE0E0E0:s=96x1080:r=50:d=0.8[bar];[bg][bar]overlay=x='200+48*n':y=0:shortest=1,format=yuv420p"
  ff -filter_threads 1 -filter_complex "$motion,tinterlace=mode=interleave_top,setfield=tff[v]" \
    -map '[v]' "${PICTURE_X264[@]}" -flags:v +ildct+ilme+bitexact -top 1 -r 25 \
    -fflags +bitexact -map_metadata -1 "$O/interlaced_1080i.mkv"
  ff -filter_threads 1 -filter_complex "$motion,framestep=2[v]" -map '[v]' "${PICTURE_X264[@]}" \
    -r 25 "${BITEXACT[@]}" "$O/progressive_motion_1080p.mkv"
}

readonly PICTURE_JOBS=(picture_bars picture_hdr10 picture_hlg picture_turned picture_interlaced)

# Longest jobs first; two at a time.
readonly JOBS=(long_film long_films seekbar_1080p large_legit detail_1080p hevc_1080p h264_4096x2161 h264_4096x2160
  h264_2160p h264_1080p attachments sample h264_small hevc_small bframes opengop cover_first
  hevc10_small anamorphic vp9 live audio_tracks many_tracks index_limits "${PICTURE_JOBS[@]}")
readonly MAX_JOBS=2

JOB_PIDS=()

# Stops the running steps and the tools they started (on interrupt).
stop_jobs() {
  local pid
  for pid in "${JOB_PIDS[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
}

generate_into() {
  O=$1 S=$2
  make_shared_inputs
  local -a names=()
  local job i failed=0
  for job in "${JOBS[@]}"; do
    while (($(jobs -rp | wc -l) >= MAX_JOBS)); do wait -n || true; done
    (
      set -euo pipefail
      TIMEFORMAT="$job: %R s elapsed, %U s user, %S s system"
      time "job_$job"
    ) >"$S/log.$job" 2>&1 &
    JOB_PIDS+=($!)
    names+=("$job")
  done
  for i in "${!JOB_PIDS[@]}"; do
    if ! wait "${JOB_PIDS[$i]}"; then
      echo "make_test_media.sh: step ${names[$i]} failed:" >&2
      sed 's/^/  /' "$S/log.${names[$i]}" >&2
      failed=1
    fi
  done
  JOB_PIDS=()
  ((failed == 0)) || return 1
  if [[ -n ${VELMORIN_MEDIA_TIMES:-} ]]; then
    for job in "${JOBS[@]}"; do tail -n 1 "$S/log.$job" >&2; done
  fi
  (cd "$O" && sha256sum -- *) >"$S/SHA256SUMS"
  mv "$S/SHA256SUMS" "$O/SHA256SUMS"
}

# ---------------------------------------------------------------------------
# Verification (check_media.py holds the expectations, read from media_catalog.h)
# ---------------------------------------------------------------------------
check_dir() {
  local tool
  for tool in ffprobe ffmpeg python3; do
    command -v "$tool" >/dev/null 2>&1 || die "missing tool: $tool"
  done
  python3 "$HERE/check_media.py" "$1" || die "checks failed in $1"
}

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------
TMP=""
cleanup() {
  [[ -n $TMP ]] && rm -rf "$TMP"
  return 0
}
trap cleanup EXIT
trap 'stop_jobs; exit 130' INT TERM

if [[ ! -d $CACHE ]]; then
  require_tools
  mkdir -p "$CACHE_ROOT"
  exec 9>"$CACHE.lock"
  flock 9
  if [[ ! -d $CACHE ]]; then
    rm -rf "$CACHE".tmp.* # left by an interrupted run; we hold the lock
    started=$SECONDS
    echo "make_test_media.sh: generating test media into $CACHE" >&2
    TMP=$(mktemp -d "$CACHE.tmp.XXXXXX")
    mkdir "$TMP/media" "$TMP/scratch"
    generate_into "$TMP/media" "$TMP/scratch"
    check_dir "$TMP/media"
    mv -T "$TMP/media" "$CACHE"
    echo "make_test_media.sh: done in $((SECONDS - started)) s" >&2
  fi
  flock -u 9
  exec 9>&-
fi

link_outdir
if ((CHECK)); then
  (cd "$CACHE" && sha256sum --quiet -c SHA256SUMS) || die "cached files changed: $CACHE"
  check_dir "$OUTDIR"
  echo "make_test_media.sh: all files in $OUTDIR pass the checks" >&2
fi
