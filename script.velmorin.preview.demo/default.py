# SPDX-License-Identifier: GPL-2.0-or-later
# The demo's entry: Kodi runs this file; the demo itself is seek_bar.py.
import seek_bar

seek_bar.main()
