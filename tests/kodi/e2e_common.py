# SPDX-License-Identifier: GPL-2.0-or-later
"""Names and helpers every part of the real-Kodi test shares: the ids of the add-ons,
the add-on's URL scheme, the log line and the failed expectation.
"""

ADDON_ID = "vfs.velmorin.preview"
ADDON_LIBRARY = "lib%s.so" % ADDON_ID
DRIVER_ID = "service.velmorin.e2edriver"
SCHEME = "velmorinpreviewqueltaarch64://"
CLIENT_MODULE_ID = "script.module.velmorin.preview"
DEMO_ID = "script.velmorin.preview.demo"
# The test's hand on the demo: drags its bar, takes the screenshot, writes the report.
DEMO_DRIVE_ID = "script.velmorin.preview.demodrive"


def log(message):
    print("kodi-e2e: " + message, flush=True)


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)
