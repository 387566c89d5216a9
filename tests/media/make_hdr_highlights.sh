#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# HDR highlights: one-frame PQ (HDR10) and HLG clips, 384x216 HEVC Main10 in
# BT.2020, of eight grey bands rising from below SDR white to far above it,
# and each one's reference: the frame tone-mapped by Debian's ffmpeg (linear
# light, BT.709 primaries, Hable's curve), as raw 8-bit RGB.
#   PQ:  20, 100, 203, 400, 700, 1000, 2000, 4000 cd/m2 (mastered for 4000)
#   HLG: signal 0.30, 0.50, 0.65, 0.75 (reference white, 203 cd/m2 on a
#        1000 cd/m2 display), 0.82, 0.88, 0.94, 1.00 (1000 cd/m2)
# Usage: tests/media/make_hdr_highlights.sh OUTDIR
# Written into OUTDIR (kept while this script is unchanged).
set -euo pipefail
[[ $# -eq 1 && -n $1 ]] || {
  echo "usage: $0 OUTDIR" >&2
  exit 2
}
out=$1
key=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)
[[ -f $out/.key && $(cat "$out/.key") == "$key" ]] && exit 0
mkdir -p "$out"
rm -f "$out/.key"
tmp=$(mktemp -d "$out/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

readonly W=384 H=216
# One 4:2:0 10-bit frame, limited range, neutral grey bands: transfer values...
grey_bands() {
  python3 - "$W" "$H" "$@" <<'PY'
import struct, sys
w, h = int(sys.argv[1]), int(sys.argv[2])
values = [float(v) for v in sys.argv[3:]]
band = w // len(values)
row = b"".join(struct.pack("<H", round(64 + 876 * values[min(x // band, len(values) - 1)]))
               for x in range(w))
sys.stdout.buffer.write(row * h + struct.pack("<H", 512) * (w * h // 2))
PY
}
pq() {  # cd/m2 -> PQ signal
  python3 -c '
import sys
m1, m2 = 2610 / 16384, 2523 / 4096 * 128
c1, c2, c3 = 3424 / 4096, 2413 / 4096 * 32, 2392 / 4096 * 32
for nits in sys.argv[1:]:
    y = (float(nits) / 10000) ** m1
    print("%.6f" % (((c1 + c2 * y) / (1 + c3 * y)) ** m2))' "$@"
}
readonly X265=keyint=1:frame-threads=1:pools=none:log-level=error:repeat-headers=1
encode() {  # name transfer x265-parameters
  ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p10le \
    -s "${W}x$H" -r 25 -i - -frames:v 1 -c:v libx265 -preset ultrafast \
    -x265-params "$X265:colorprim=bt2020:transfer=$2:colormatrix=bt2020nc:$3" \
    -color_primaries bt2020 -color_trc "$2" -colorspace bt2020nc -color_range tv \
    -fflags +bitexact -flags:v +bitexact "$tmp/$1.mkv"
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$tmp/$1.mkv" -frames:v 1 -vf \
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p,scale=in_color_matrix=bt709:in_range=tv,format=rgb24" \
    -f rawvideo "$tmp/$1.ref.rgb"
}

# shellcheck disable=SC2046  # one signal value per word
grey_bands $(pq 20 100 203 400 700 1000 2000 4000) |
  encode hdr_highlights_pq smpte2084 \
    "hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(40000000,50):max-cll=4000,1000"
grey_bands 0.30 0.50 0.65 0.75 0.82 0.88 0.94 1.00 | encode hdr_highlights_hlg arib-std-b67 ""
mv -f "$tmp"/hdr_highlights_* "$out/"
echo "$key" >"$out/.key"
