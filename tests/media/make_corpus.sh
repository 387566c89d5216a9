#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the corpus: video files shaped like the ones in a Kodi library, written by
# tools other than the ffmpeg/mkvmerge recipes of make_test_media.sh (GStreamer,
# VLC's own MP4 muxer, HandBrake, the x264 command line, mkvmerge's less common
# options, phone-shaped QuickTime files, unusual encodings), and a manifest of
# what each file holds (corpus.json, written by corpus_manifest.py from ffprobe).
#
#   make_corpus.sh OUTDIR     generate (or take from the cache) and link into OUTDIR
#
# Pictures are tiny and clips short wherever the feature allows; 4K only where the
# size is the point. The cache is
#   ${VELMORIN_CACHE_DIR:-$HOME/.cache/vfs.velmorin.preview}/corpus-<key>/
# keyed by the sha256 of this script and its helpers and the versions of the tools
# (several of them stamp their version into the files). Every encoder runs on one
# thread, so the output is the same on every run where the tool allows it
# (GStreamer's and HandBrake's MP4 muxers stamp the creation time).
# VELMORIN_CORPUS_TIMES=1 prints the time of every step.
#
# Sourced (tests/fuzz/make_seed_corpus.sh does, for tiny fuzzing seeds of the same
# shapes), the script only defines its recipes: generate_into and the job_* functions,
# with the limits below (MAX_WIDTH, MAX_SECONDS, AAC_*, FONT_BYTES) for the caller to lower.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly HERE
readonly MP4_EDIT="$HERE/mp4_edit.py"
readonly CORPUS_EDIT="$HERE/corpus_edit.py"
readonly MANIFEST="$HERE/corpus_manifest.py"

die() {
  echo "make_corpus.sh: $*" >&2
  exit 1
}

readonly TOOLS=(ffmpeg ffprobe mkvmerge gst-launch-1.0 gst-inspect-1.0 cvlc HandBrakeCLI x264
  python3 sha256sum flock setpriv)
require_tools() {
  local missing=() tool element
  for tool in "${TOOLS[@]}"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    echo "make_corpus.sh: missing tool(s): ${missing[*]}" >&2
    echo "  (scripts/setup.sh installs them: gstreamer1.0-tools and plugins base/good/bad/ugly," >&2
    echo "   vlc-bin, vlc-plugin-base, handbrake-cli, x264, ffmpeg, mkvtoolnix, util-linux)" >&2
    exit 1
  fi
  for element in y4mdec x264enc x265enc h264parse h265parse mp4mux qtmux matroskamux; do
    gst-inspect-1.0 "$element" >/dev/null 2>&1 || die "GStreamer lacks the element $element"
  done
}

tool_versions() {
  ffmpeg -version 2>/dev/null | head -n 1 || true
  mkvmerge --version 2>/dev/null | head -n 1 || true
  gst-launch-1.0 --version 2>/dev/null | head -n 2 || true
  x264 --version 2>/dev/null | head -n 1 || true
  dpkg-query -W -f='${Version}\n' vlc-bin handbrake-cli 2>/dev/null || true
}

link_outdir() {
  mkdir -p "$OUTDIR"
  local path name
  for path in "$OUTDIR"/*; do
    [[ -L $path ]] || continue
    name=${path##*/}
    [[ $(readlink "$path") == "$CACHE/$name" && -e $CACHE/$name ]] || rm -f "$path"
  done
  for path in "$CACHE"/*; do
    name=${path##*/}
    [[ $(readlink "$OUTDIR/$name" 2>/dev/null) == "$path" ]] && continue
    ln -s "$path" "$OUTDIR/.$name.$$" && mv -Tf "$OUTDIR/.$name.$$" "$OUTDIR/$name"
  done
}

# ---------------------------------------------------------------------------
# Tools
# ---------------------------------------------------------------------------
ff() {
  ffmpeg -nostdin -hide_banner -loglevel error -y "$@"
}
readonly BITEXACT=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1)
readonly MKVMERGE=(mkvmerge -q --engage no_variable_data --disable-track-statistics-tags)
# x264 through ffmpeg: one thread, a key frame every second at 25 fps.
readonly X264=(-c:v libx264 -threads 1 -preset ultrafast -x264-params keyint=25:min-keyint=25:scenecut=0)
readonly X265_PARAMS=keyint=25:min-keyint=25:scenecut=0:open-gop=0:bframes=0:frame-threads=1:pools=none:log-level=error
readonly BT601_625=(-color_primaries bt470bg -color_trc smpte170m -colorspace bt470bg)
readonly BT601_525=(-color_primaries smpte170m -color_trc smpte170m -colorspace smpte170m)

gst() {
  gst-launch-1.0 -q "$@" >/dev/null
}
# GStreamer tags SD as BT.601 unless told: caps that keep the picture BT.709, so
# that the files test their container, not the colour path (gst_default_tags.mp4 does that).
readonly GST_709="video/x-raw,colorimetry=bt709"
readonly GST_X264="x264enc threads=1 key-int-max=25 speed-preset=ultrafast"

# Limits of every source: picture width (0: none; a wider picture is scaled down to it,
# height in proportion), length in whole seconds (0: none; shorter lengths stay); the
# AAC tones' sampling and bit rates, and the size of the font attachment.
MAX_WIDTH=0
MAX_SECONDS=0
AAC_SAMPLE_RATE=48000
AAC_BITRATE=32k
FONT_BYTES=300000

# capped_seconds SECONDS: SECONDS within MAX_SECONDS.
capped_seconds() {
  if ((MAX_SECONDS > 0)) && [[ $1 =~ ^[0-9]+$ ]] && (($1 > MAX_SECONDS)); then
    printf '%s' "$MAX_SECONDS"
  else
    printf '%s' "$1"
  fi
}

# The source picture: FFmpeg's test card with its running counter (every frame
# differs, so a wrong frame shows), as raw Y4M in the scratch folder.
# src W H SECONDS [RATE] [PIX_FMT] [extra filters]; prints the path.
src() {
  local w=$1 h=$2 d r=${4:-25} fmt=${5:-yuv420p} extra=${6:-}
  d=$(capped_seconds "$3")
  if ((MAX_WIDTH > 0 && w > MAX_WIDTH)); then
    h=$(((h * MAX_WIDTH / w + 1) / 2 * 2))
    w=$MAX_WIDTH
  fi
  local path="$S/src_${w}x${h}_${d}_${r//\//_}_${fmt}${extra:+_x}.y4m"
  if [[ ! -e $path ]]; then
    ff -filter_threads 1 -f lavfi -i "testsrc2=s=${w}x$h:r=$r:d=$d${extra:+,$extra}" \
      -pix_fmt "$fmt" -strict -1 -f yuv4mpegpipe "$path.$BASHPID.part"
    mv "$path.$BASHPID.part" "$path"
  fi
  printf '%s' "$path"
}

aac() { # OUT SECONDS [FREQUENCY]
  ff -f lavfi -i "sine=frequency=${3:-440}:sample_rate=$AAC_SAMPLE_RATE:duration=$(capped_seconds "$2")" \
    -c:a aac -b:a "$AAC_BITRATE" -ac 1 "${BITEXACT[@]}" "$1"
}

# ---------------------------------------------------------------------------
# GStreamer
# ---------------------------------------------------------------------------
job_gstreamer() {
  local in
  in=$(src 320 180 4)
  local head="filesrc location=$in ! y4mdec ! videoconvert ! $GST_709"
  gst $head ! $GST_X264 ! h264parse ! mp4mux faststart=true ! filesink location="$O/gst_mp4mux_moov_first.mp4"
  gst $head ! $GST_X264 ! h264parse ! mp4mux ! filesink location="$O/gst_mp4mux_moov_end.mp4"
  gst $head ! $GST_X264 ! h264parse ! video/x-h264,stream-format=avc3 ! mp4mux \
    ! filesink location="$O/gst_mp4mux_avc3.mp4"
  gst $head ! $GST_X264 ! h264parse ! mp4mux fragment-duration=1000 \
    ! filesink location="$O/gst_mp4mux_fragmented.mp4"
  gst $head ! $GST_X264 ! h264parse ! qtmux ! filesink location="$O/gst_qtmux.mov"
  gst $head ! $GST_X264 ! h264parse ! matroskamux ! filesink location="$O/gst_matroskamux.mkv"
  gst $head ! $GST_X264 ! h264parse ! matroskamux streamable=true \
    ! filesink location="$O/gst_matroskamux_live.mkv"
  # The picture tags GStreamer gives SD video by default (BT.601).
  gst filesrc location="$in" ! y4mdec ! $GST_X264 ! h264parse ! mp4mux \
    ! filesink location="$O/gst_default_tags.mp4"
}

job_gstreamer_hevc() {
  local in
  in=$(src 320 180 4)
  local head="filesrc location=$in ! y4mdec ! videoconvert ! $GST_709"
  local enc="x265enc key-int-max=25 speed-preset=ultrafast option-string=frame-threads=1:pools=none:log-level=error"
  gst $head ! $enc ! h265parse ! video/x-h265,stream-format=hvc1 ! mp4mux \
    ! filesink location="$O/gst_mp4mux_hvc1.mp4"
  gst $head ! $enc ! h265parse ! video/x-h265,stream-format=hev1 ! mp4mux \
    ! filesink location="$O/gst_mp4mux_hev1.mp4"
}

job_gstreamer_1080p() {
  # 1920x1080 H.264 is coded as 1920x1088 with the bottom 8 lines cropped.
  local in
  in=$(src 1920 1080 2)
  gst filesrc location="$in" ! y4mdec ! videoconvert ! $GST_709 ! $GST_X264 ! h264parse ! mp4mux \
    ! filesink location="$O/gst_1080p_coded_1088.mp4"
}

# ---------------------------------------------------------------------------
# VLC's own MP4 muxer (VLC refuses to run as root: then it runs as nobody)
# ---------------------------------------------------------------------------
job_vlc() {
  local in work
  in=$(src 320 180 4)
  # A folder of its own outside the cache, which the unprivileged user can reach.
  work=$(mktemp -d /tmp/velmorin-corpus-vlc.XXXXXX)
  chmod 755 "$work"
  cp "$in" "$work/in.y4m"
  chmod 644 "$work/in.y4m"
  mkdir "$work/out"
  local run=(env HOME="$work/out")
  if [[ $(id -u) == 0 ]]; then
    chmod 777 "$work/out"
    run=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work/out")
  fi
  "${run[@]}" cvlc -q --no-audio "$work/in.y4m" \
    --sout "#transcode{vcodec=h264,venc=x264{keyint=25,min-keyint=25,threads=1,preset=ultrafast}}:std{access=file,mux=mp4,dst=$work/out/vlc.mp4}" \
    vlc://quit >/dev/null 2>&1 || true
  local ok=0
  [[ -s $work/out/vlc.mp4 ]] && cp "$work/out/vlc.mp4" "$O/vlc_mp4.mp4" && ok=1
  rm -rf "$work"
  ((ok)) || die "VLC wrote nothing"
}

# ---------------------------------------------------------------------------
# HandBrake: DVD-shaped NTSC and PAL sources (anamorphic, BT.601 tags)
# ---------------------------------------------------------------------------
job_handbrake() {
  local ntsc pal
  ntsc=$(src 720 480 2 30000/1001 yuv420p setsar=32/27)
  pal=$(src 720 576 2 25 yuv420p setsar=64/45)
  local hb=(HandBrakeCLI -e x264 --encoder-preset ultrafast -q 30 --auto-anamorphic
    --previews 1:0 -a none)
  "${hb[@]}" -x keyint=30:min-keyint=30:threads=1 -i "$ntsc" -o "$O/handbrake_ntsc.mp4" >/dev/null 2>&1
  "${hb[@]}" -x keyint=25:min-keyint=25:threads=1 -i "$pal" -o "$O/handbrake_pal.mkv" >/dev/null 2>&1
  [[ -s $O/handbrake_ntsc.mp4 && -s $O/handbrake_pal.mkv ]] || die "HandBrake wrote nothing"
}

# ---------------------------------------------------------------------------
# The x264 command line: its own Matroska writer (no Cues, unknown Segment size),
# open GOP, intra refresh
# ---------------------------------------------------------------------------
readonly X264_CLI=(x264 --quiet --threads 1 --preset ultrafast --keyint 25 --min-keyint 25 --no-scenecut)
job_x264_cli() {
  local in
  in=$(src 320 180 4)
  "${X264_CLI[@]}" -o "$O/x264_cli.mkv" "$in" 2>/dev/null
  "${X264_CLI[@]}" --preset veryfast --bframes 3 --b-adapt 0 --open-gop -o "$O/x264_cli_open_gop.mkv" \
    "$in" 2>/dev/null
  # Intra refresh: a column of intra blocks sweeps the picture, and no frame after the
  # first is a key frame.
  x264 --quiet --threads 1 --preset ultrafast --keyint infinite --no-scenecut --intra-refresh \
    -o "$O/x264_intra_refresh.mkv" "$in" 2>/dev/null
  ff -i "$O/x264_intra_refresh.mkv" -c copy "${BITEXACT[@]}" "$O/x264_intra_refresh.mp4"
}

job_x264_cli_large() {
  # Larger than a session run's 8 MiB, without Cues: lossless coding of a noisy picture.
  "${X264_CLI[@]}" --qp 0 -o "$O/x264_cli_large.mkv" \
    "$(src 320 180 6 25 yuv420p noise=alls=12:allf=t)" 2>/dev/null
}

# ---------------------------------------------------------------------------
# ffmpeg's MP4 variants
# ---------------------------------------------------------------------------
job_ffmpeg_mp4() {
  local in
  in=$(src 320 180 4)
  ff -i "$in" "${X264[@]}" -preset veryfast -bf 3 "${BITEXACT[@]}" "$S/bframes.mkv"
  ff -i "$S/bframes.mkv" -i "$S/tone4.m4a" -map 0:v -map 1:a -c copy \
    -movflags +frag_keyframe+empty_moov "${BITEXACT[@]}" "$O/ff_frag_empty_moov.mp4"
  ff -i "$S/bframes.mkv" -i "$S/tone4.m4a" -map 0:v -map 1:a -c copy \
    -movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx "${BITEXACT[@]}" \
    "$O/ff_frag_sidx_audio.mp4"
  ff -i "$S/bframes.mkv" -i "$S/tone4.m4a" -map 0:v -map 1:a -c copy -movflags +faststart \
    "${BITEXACT[@]}" "$O/ff_faststart.mp4"
  ff -i "$S/bframes.mkv" -c copy -movflags +negative_cts_offsets "${BITEXACT[@]}" \
    "$O/ff_negative_cts.mp4"
  # Cut at 1.5 s without re-encoding: the edit list starts the film half a second
  # into the group of pictures of the key frame at 1 s.
  ff -ss 1.5 -i "$S/bframes.mkv" -c copy "${BITEXACT[@]}" "$O/ff_edit_list.mp4"
}

# ---------------------------------------------------------------------------
# Phones: QuickTime with timescale 600, full-range BT.601, a quarter turn, a timecode
# track; HDR10 and HLG HEVC as phones write them
# ---------------------------------------------------------------------------
job_phones() {
  local in in10
  in=$(src 640 360 3 30 yuvj420p)
  aac "$S/tone3.m4a" 3
  ff -i "$in" -i "$S/tone3.m4a" -map 0:v -map 1:a -c:v libx264 -threads 1 -preset ultrafast \
    -x264-params keyint=30:min-keyint=30:scenecut=0 -pix_fmt yuvj420p -color_range pc \
    "${BT601_625[@]}" -c:a copy -video_track_timescale 600 -timecode 12:34:56:00 \
    "${BITEXACT[@]}" "$S/phone_flat.mov"
  python3 "$MP4_EDIT" rotate 90 "$S/phone_flat.mov" "$O/phone_android_rot90.mov"
  in10=$(src 640 360 2 30 yuv420p10le)
  local hevc="keyint=30:min-keyint=30:scenecut=0:bframes=0:frame-threads=1:pools=none:log-level=error:repeat-headers=1"
  ff -i "$in10" -i "$S/tone3.m4a" -map 0:v -map 1:a -t 2 -c:v libx265 -preset ultrafast \
    -x265-params "$hevc:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400" \
    -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -tag:v hvc1 -c:a copy \
    "${BITEXACT[@]}" "$O/phone_hdr10.mp4"
  ff -i "$in10" -i "$S/tone3.m4a" -map 0:v -map 1:a -t 2 -c:v libx265 -preset ultrafast \
    -x265-params "$hevc:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc" \
    -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc -tag:v hvc1 -c:a copy \
    -video_track_timescale 600 "${BITEXACT[@]}" "$S/phone_hlg_flat.mov"
  python3 "$MP4_EDIT" rotate 90 "$S/phone_hlg_flat.mov" "$O/phone_hlg_rot90.mov"
}

# ---------------------------------------------------------------------------
# mkvmerge
# ---------------------------------------------------------------------------
job_mkvmerge() {
  local in
  in=$(src 320 180 4)
  # Audio laced (several AAC frames a block) and the video in BlockGroups.
  "${MKVMERGE[@]}" --engage lacing_xiph -o "$O/mkv_lacing.mkv" "$S/v4.mkv" "$S/tone4.m4a"
  "${MKVMERGE[@]}" --engage no_simpleblocks -o "$O/mkv_blockgroups.mkv" "$S/v4.mkv" "$S/tone4.m4a"
  # No SeekHead: nothing points at the Cues after the clusters.
  "${MKVMERGE[@]}" --engage no_meta_seek -o "$O/mkv_no_seekhead.mkv" "$S/v4.mkv"
  # zlib-compressed video frames.
  "${MKVMERGE[@]}" --compression 0:zlib -o "$O/mkv_zlib.mkv" "$S/v4.mkv"
  # Cover art and fonts (attachments) with ASS subtitles.
  printf '%s\n' '[Script Info]' 'ScriptType: v4.00+' '' '[V4+ Styles]' \
    'Format: Name, Fontname, Fontsize, PrimaryColour, Bold, Italic, Alignment' \
    'Style: Default,Corpus Sans,20,&H00FFFFFF,0,0,2' '' '[Events]' \
    'Format: Layer, Start, End, Style, Text' \
    'Dialogue: 0,0:00:00.50,0:00:02.00,Default,one' 'Dialogue: 0,0:00:02.50,0:00:03.50,Default,two' \
    >"$S/subs.ass"
  ff -f lavfi -i testsrc=s=320x180:r=1:d=1 -frames:v 1 -pix_fmt yuvj420p -q:v 5 "${BITEXACT[@]}" \
    "$S/cover.jpg"
  python3 -c 'import hashlib, sys
sys.stdout.buffer.write(hashlib.shake_256(b"corpus font").digest(int(sys.argv[1])))' "$FONT_BYTES" \
    >"$S/font.ttf"
  "${MKVMERGE[@]}" -o "$O/mkv_cover_fonts_subs.mkv" \
    --attachment-name cover.jpg --attachment-mime-type image/jpeg --attach-file "$S/cover.jpg" \
    --attachment-name CorpusSans.ttf --attachment-mime-type application/x-truetype-font \
    --attach-file "$S/font.ttf" "$S/v4.mkv" "$S/tone4.m4a" "$S/subs.ass"
  # Chapters and tags.
  printf '%s\n' 'CHAPTER01=00:00:00.000' 'CHAPTER01NAME=Start' 'CHAPTER02=00:00:02.000' \
    'CHAPTER02NAME=Middle' >"$S/chapters.txt"
  printf '%s\n' '<?xml version="1.0"?>' '<Tags><Tag><Targets/>' \
    '<Simple><Name>TITLE</Name><String>Corpus</String></Simple>' \
    '<Simple><Name>ARTIST</Name><String>Nobody</String></Simple></Tag></Tags>' >"$S/tags.xml"
  "${MKVMERGE[@]}" -o "$O/mkv_chapters_tags.mkv" --chapters "$S/chapters.txt" \
    --global-tags "$S/tags.xml" "$S/v4.mkv" "$S/tone4.m4a"
  # Two video tracks: the main one first, a smaller second angle.
  ff -i "$(src 160 90 4)" "${X264[@]}" "${BITEXACT[@]}" "$S/v4_small.mkv"
  "${MKVMERGE[@]}" -o "$O/mkv_two_video.mkv" "$S/v4.mkv" "$S/v4_small.mkv"
}

# Ten subtitle tracks, each with its language: mkvmerge's arguments in SUBTITLES.
SUBTITLES=()
make_subtitles() {
  local i
  SUBTITLES=()
  for i in 0 1 2 3 4 5 6 7 8 9; do
    printf '1\n00:00:0%d,000 --> 00:00:0%d,500\nline %d\n\n2\n00:00:1%d,000 --> 00:00:1%d,500\nline %d\n' \
      "$i" "$i" "$i" "$i" "$i" "$i" >"$S/sub$i.srt"
    SUBTITLES+=(--language "0:$(printf 'eng\nfre\nger\nspa\nita\njpn\npor\nrus\nchi\nkor\n' | sed -n "$((i + 1))p")"
      "$S/sub$i.srt")
  done
}

# A disc remux: video, three PCM audio tracks (they make it large cheaply: 9 MB),
# ten subtitle tracks.
job_remux() {
  local in i
  in=$(src 320 180 16)
  ff -i "$in" "${X264[@]}" "${BITEXACT[@]}" "$S/v16.mkv"
  for i in 1 2 3; do
    ff -f lavfi -i "sine=frequency=$((200 * i)):sample_rate=48000:duration=16" -ac 2 \
      -c:a pcm_s16le "${BITEXACT[@]}" "$S/pcm$i.mkv"
  done
  "${MKVMERGE[@]}" -o "$O/mkv_remux_14_tracks.mkv" "$S/v16.mkv" "$S/pcm1.mkv" "$S/pcm2.mkv" \
    "$S/pcm3.mkv" "${SUBTITLES[@]}"
}

# The video as the tenth track of a small file, ten tracks in MP4, and sample tables
# in an unusual order.
job_tracks() {
  "${MKVMERGE[@]}" -o "$O/mkv_video_tenth.mkv" "$S/tone4.m4a" "${SUBTITLES[@]:0:24}" "$S/v4.mkv"
  "${MKVMERGE[@]}" -o "$S/ten_tracks.mkv" "$S/v4.mkv" "$S/tone4.m4a" "$S/tone4.m4a" "$S/tone4.m4a" \
    "$S/tone4.m4a" "$S/tone4.m4a" "$S/tone4.m4a" "$S/tone4.m4a" "$S/tone4.m4a" "$S/tone4.m4a"
  ff -i "$S/ten_tracks.mkv" -map 0 -c copy "${BITEXACT[@]}" "$O/mp4_ten_tracks.mp4"
  # stsd after the other sample tables in every stbl, and between them.
  ff -i "$S/v4.mkv" -i "$S/tone4.m4a" -map 0:v -map 1:a -c copy "${BITEXACT[@]}" "$S/plain.mp4"
  python3 "$CORPUS_EDIT" stsd-last "$S/plain.mp4" "$O/mp4_stsd_last.mp4"
  python3 "$CORPUS_EDIT" stsd-middle "$S/plain.mp4" "$O/mp4_stsd_middle.mp4"
}

# ---------------------------------------------------------------------------
# Encodings
# ---------------------------------------------------------------------------
job_encodings() {
  local in
  in=$(src 320 180 3)
  ff -i "$in" "${X264[@]}" -pix_fmt yuv420p10le "${BITEXACT[@]}" "$O/h264_high10.mkv"
  ff -i "$in" "${X264[@]}" -pix_fmt yuv422p "${BITEXACT[@]}" "$O/h264_422.mkv"
  ff -i "$in" "${X264[@]}" -pix_fmt yuv444p "${BITEXACT[@]}" "$O/h264_444.mp4"
  ff -i "$in" -c:v libx265 -preset ultrafast -pix_fmt yuv422p10le -x265-params "$X265_PARAMS" \
    "${BITEXACT[@]}" "$O/hevc_422_10.mkv"
  # x265 open GOP: CRA pictures with leading pictures.
  ff -i "$in" -c:v libx265 -preset ultrafast -x265-params \
    keyint=25:min-keyint=25:scenecut=0:open-gop=1:bframes=3:b-adapt=0:frame-threads=1:pools=none:log-level=error \
    "${BITEXACT[@]}" "$O/hevc_cra_open_gop.mkv"
  ff -i "$O/hevc_cra_open_gop.mkv" -c copy -tag:v hvc1 "${BITEXACT[@]}" "$O/hevc_cra_open_gop.mp4"
  # Variable frame rate: frames 40 ms apart, then 20 ms, then 100 ms; a key frame each second.
  ff -i "$(src 320 180 4)" -vf "setpts='if(lt(N,25),N*0.04,if(lt(N,75),1+(N-25)*0.02,2+(N-75)*0.1))/TB'" \
    -fps_mode vfr -c:v libx264 -threads 1 -preset ultrafast -force_key_frames 'expr:gte(t,n_forced)' \
    -x264-params scenecut=0 -video_track_timescale 1000 "${BITEXACT[@]}" "$O/h264_vfr.mp4"
  ff -i "$O/h264_vfr.mp4" -c copy "${BITEXACT[@]}" "$O/h264_vfr.mkv"
  # Odd size.
  ff -i "$(src 1916 1076 0.08)" -c:v libx264 -threads 1 -preset ultrafast \
    -x264-params keyint=1:scenecut=0 "${BITEXACT[@]}" "$O/h264_1916x1076.mkv"
}

job_dvd() {
  # Anamorphic SD tagged as DVD encodes are.
  ff -i "$(src 720 576 2 25 yuv420p setsar=64/45)" "${X264[@]}" "${BT601_625[@]}" \
    "${BITEXACT[@]}" "$O/dvd_pal_64x45.mkv"
  ff -i "$(src 720 480 2 30000/1001 yuv420p setsar=32/27)" -c:v libx264 -threads 1 \
    -preset ultrafast -x264-params keyint=30:min-keyint=30:scenecut=0 "${BT601_525[@]}" \
    "${BITEXACT[@]}" "$O/dvd_ntsc_32x27.mkv"
}

job_4k() {
  # 4096x2160, two frames, a key frame each: every SDR tag set.
  local in
  in=$(src 4096 2160 0.08)
  ff -i "$in" -c:v libx264 -threads 1 -preset ultrafast -x264-params keyint=1:scenecut=0 \
    -color_primaries bt709 -color_trc bt709 -colorspace bt709 "${BITEXACT[@]}" "$O/h264_4096_bt709.mkv"
  ff -i "$in" -c:v libx264 -threads 1 -preset ultrafast -x264-params keyint=1:scenecut=0 \
    "${BT601_625[@]}" "${BITEXACT[@]}" "$O/h264_4096_bt601_625.mkv"
  ff -i "$in" -c:v libx264 -threads 1 -preset ultrafast -x264-params keyint=1:scenecut=0 \
    "${BT601_525[@]}" "${BITEXACT[@]}" "$O/h264_4096_bt601_525.mkv"
  ff -i "$in" -c:v libx264 -threads 1 -preset ultrafast -x264-params keyint=1:scenecut=0 \
    -color_primaries bt2020 -color_trc bt2020-10 -colorspace bt2020nc "${BITEXACT[@]}" \
    "$O/h264_4096_bt2020_sdr.mkv"
}

# Longest first; two at a time.
readonly JOBS=(4k remux gstreamer_1080p phones encodings gstreamer gstreamer_hevc handbrake vlc
  x264_cli_large dvd ffmpeg_mp4 mkvmerge tracks x264_cli)
readonly MAX_JOBS=2

# generate_into OUTDIR SCRATCH JOB...: runs the jobs, two at a time, writing into OUTDIR.
generate_into() {
  O=$1 S=$2
  shift 2
  local -a pids=() names=()
  local job i failed=0
  # The shared inputs first, so that parallel jobs never write the same file.
  src 320 180 4 >/dev/null
  aac "$S/tone4.m4a" 4
  ff -i "$(src 320 180 4)" "${X264[@]}" "${BITEXACT[@]}" "$S/v4.mkv"
  make_subtitles
  for job in "$@"; do
    while (($(jobs -rp | wc -l) >= MAX_JOBS)); do wait -n || true; done
    (
      set -euo pipefail
      TIMEFORMAT="$job: %R s elapsed, %U s user, %S s system"
      time "job_$job"
    ) >"$S/log.$job" 2>&1 &
    pids+=($!)
    names+=("$job")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "make_corpus.sh: step ${names[$i]} failed:" >&2
      sed 's/^/  /' "$S/log.${names[$i]}" >&2
      failed=1
    fi
  done
  ((failed == 0)) || return 1
  if [[ -n ${VELMORIN_CORPUS_TIMES:-} ]]; then
    for job in "$@"; do tail -n 1 "$S/log.$job" >&2; done
  fi
}

[[ ${BASH_SOURCE[0]} != "$0" ]] && return 0

[[ $# -eq 1 && -n $1 ]] || {
  echo "usage: $0 OUTDIR" >&2
  exit 2
}
OUTDIR=$1
KEY=$( (cat "$0" "$CORPUS_EDIT" "$MANIFEST" "$MP4_EDIT" "$HERE/mkv_edit.py" && tool_versions) |
  sha256sum | cut -c1-16)
readonly CACHE_ROOT=${VELMORIN_CACHE_DIR:-$HOME/.cache/vfs.velmorin.preview}
readonly CACHE="$CACHE_ROOT/corpus-$KEY"

TMP=""
cleanup() {
  [[ -n $TMP ]] && rm -rf "$TMP"
  return 0
}
trap cleanup EXIT

if [[ ! -d $CACHE ]]; then
  require_tools
  mkdir -p "$CACHE_ROOT"
  exec 9>"$CACHE.lock"
  flock 9
  if [[ ! -d $CACHE ]]; then
    rm -rf "$CACHE".tmp.*
    started=$SECONDS
    echo "make_corpus.sh: generating the corpus into $CACHE" >&2
    TMP=$(mktemp -d "$CACHE.tmp.XXXXXX")
    mkdir "$TMP/media" "$TMP/scratch"
    generate_into "$TMP/media" "$TMP/scratch" "${JOBS[@]}"
    python3 "$MANIFEST" "$TMP/media" >"$TMP/scratch/corpus.json"
    mv "$TMP/scratch/corpus.json" "$TMP/media/corpus.json"
    mv -T "$TMP/media" "$CACHE"
    echo "make_corpus.sh: done in $((SECONDS - started)) s" >&2
  fi
  flock -u 9
  exec 9>&-
fi

link_outdir
