#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Prints the URI of the machine's Debian archive, as its own apt sources name it,
# so that the FFmpeg source is fetched from wherever this machine gets its
# packages (a mirror, a proxy cache, a snapshot) and the repository names no host.
#
# Usage: apt_archive.sh [APT_ETC_DIR]   (default /etc/apt)
# Environment: FFMPEG_ARCHIVE=<URI> wins over the apt sources.
#
# A Debian entry is an enabled "deb" or "deb-src" entry of the main archive: one
# of its suites is a Debian release (a codename or stable/testing/unstable,
# optionally with -updates or -backports; the security archive is a different
# archive and does not count) and it has the component "main". The first one
# found wins, looking at sources.list.d/*.sources (deb822), then sources.list and
# sources.list.d/*.list (one-line form). Exits 1 with the places it looked at
# when none is found.
set -euo pipefail

if [ -n "${FFMPEG_ARCHIVE:-}" ]; then
  echo "$FFMPEG_ARCHIVE"
  exit 0
fi
etc=${1:-/etc/apt}

# Reads deb822 stanzas; prints the first URI of the first Debian entry.
from_deb822() {
  awk '
    function debian_suite(s) {
      return s ~ /^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldstable|stable|testing|unstable)(-updates|-backports)?$/
    }
    function flush(   i, n, suites, comps, types, t, ok, has_main) {
      if (!found && uris != "" && enabled != "no") {
        n = split(types_line, types, /[ \t]+/)
        ok = 0
        for (i = 1; i <= n; i++) if (types[i] == "deb" || types[i] == "deb-src") ok = 1
        has_main = 0
        n = split(comps_line, comps, /[ \t]+/)
        for (i = 1; i <= n; i++) if (comps[i] == "main") has_main = 1
        t = 0
        n = split(suites_line, suites, /[ \t]+/)
        for (i = 1; i <= n; i++) if (debian_suite(suites[i])) t = 1
        if (ok && has_main && t) { split(uris, u, /[ \t]+/); print u[1]; found = 1; exit }
      }
      uris = ""; types_line = ""; suites_line = ""; comps_line = ""; enabled = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      line = $0
      key = tolower(line); sub(/:.*/, "", key)
      value = line; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
      if (key == "types") types_line = value
      else if (key == "uris") uris = value
      else if (key == "suites") suites_line = value
      else if (key == "components") comps_line = value
      else if (key == "enabled") enabled = tolower(value)
    }
    END { flush() }
  ' "$@"
}

# Reads one-line entries ("deb [options] URI suite component..."); prints the
# URI of the first Debian entry.
from_one_line() {
  awk '
    /^[ \t]*(deb|deb-src)[ \t]/ {
      line = $0
      sub(/#.*/, "", line)
      gsub(/\[[^]]*\]/, "", line)
      n = split(line, f, /[ \t]+/)
      i = (f[1] == "") ? 2 : 1
      uri = f[i + 1]; suite = f[i + 2]
      has_main = 0
      for (j = i + 3; j <= n; j++) if (f[j] == "main") has_main = 1
      if (has_main && suite ~ /^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldstable|stable|testing|unstable)(-updates|-backports)?$/) {
        print uri; exit
      }
    }
  ' "$@"
}

looked=()
uri=""
shopt -s nullglob
for f in "$etc"/sources.list.d/*.sources; do
  looked+=("$f")
  uri=$(from_deb822 "$f")
  [ -n "$uri" ] && break
done
if [ -z "$uri" ]; then
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    looked+=("$f")
    uri=$(from_one_line "$f")
    [ -n "$uri" ] && break
  done
fi
if [ -z "$uri" ]; then
  echo "apt_archive: no Debian archive entry (deb or deb-src, a Debian suite, component main) in" \
       "${looked[*]:-$etc/sources.list and $etc/sources.list.d/ (nothing there)}; set FFMPEG_ARCHIVE=<archive URI>" >&2
  exit 1
fi
echo "${uri%/}"
