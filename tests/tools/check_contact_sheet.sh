#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Renders a contact sheet of velmorin-preview in headless Chromium and checks
# that the page shows every preview: the DOM has the pictures, decoded, and the
# screenshot is not blank. Installs Debian's chromium when it is missing.
# Usage: check_contact_sheet.sh VELMORIN_PREVIEW VIDEO
# Exit status 77 (skipped) when chromium cannot be installed.
set -euo pipefail
tool=$1
video=$2
count=4

if ! command -v chromium >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  echo "installing chromium (apt-get)" >&2
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      chromium >/dev/null 2>&1 || ! command -v chromium >/dev/null 2>&1; then
    echo "skipped: chromium is not installed and cannot be installed here"
    exit 77
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" "$video" -n "$count" --contact-sheet -o "$work/sheet" >"$work/tool.out"
page="$work/sheet/index.html"

chrome=(chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run
        --disable-background-networking --disable-component-update --disable-sync
        --user-data-dir="$work/profile" --window-size=1280,900)

# A script in the DOM dump reports how many pictures decoded: only a picture the
# browser could decode has a natural width.
cp "$page" "$work/probe.html"
sed -i 's#</body>#<script>window.addEventListener("load",()=>{const ok=[...document.images].filter(i=>i.complete\&\&i.naturalWidth>0).length;document.body.setAttribute("data-decoded",ok);});</script></body>#' \
  "$work/probe.html"
timeout 120 "${chrome[@]}" --virtual-time-budget=5000 --dump-dom "file://$work/probe.html" \
  >"$work/dom.html" 2>"$work/chrome.log" || { cat "$work/chrome.log" >&2; exit 1; }
decoded=$(grep -o 'data-decoded="[0-9]*"' "$work/dom.html" | grep -o '[0-9]\+' || true)
images=$(grep -o '<img ' "$work/dom.html" | wc -l)
if [ "$images" -ne "$count" ] || [ "${decoded:-0}" -ne "$count" ]; then
  echo "FAIL: $images <img> elements, ${decoded:-0} decoded; expected $count" >&2
  exit 1
fi

timeout 120 "${chrome[@]}" --screenshot="$work/shot.png" "file://$page" \
  >/dev/null 2>"$work/chrome.log" || { cat "$work/chrome.log" >&2; exit 1; }
size=$(stat -c %s "$work/shot.png" 2>/dev/null || echo 0)
# A blank 1280x900 page compresses to a few KB; four pictures and captions do not.
if [ "$size" -lt 40000 ]; then
  echo "FAIL: screenshot of $size bytes looks blank" >&2
  exit 1
fi
echo "contact sheet renders: $images pictures decoded, screenshot $size bytes"
