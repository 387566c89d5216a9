# SPDX-License-Identifier: GPL-2.0-or-later
"""Preview pictures through the Kodi add-on vfs.velmorin.preview.

    from velmorin_preview import Client, RangeServer

    server = RangeServer()                    # loopback HTTP, exact byte ranges
    resource = server.add("/path/video.mkv")  # or add(read, size=..., container=...)
    client = Client(server=server)            # opener: xbmcvfs.File inside Kodi
    picture = client.preview(resource, 63000)
    picture.jpeg, picture.time_ms, picture.stats
"""
from .client import (CONTAINERS, MAX_TIME_MS, SCHEME, Client, KeepAlive, check_id, check_time,
                     new_token, read_reply)
from .errors import (Busy, DeadlineExceeded, InvalidCommand, NotFound, PreviewAbandoned,
                     PreviewCancelled, PreviewError, PreviewFailed, PreviewTimeout,
                     ProtocolError, RunError)
from .job import Preview, PreviewJob
from .range_server import RangeServer, container_of, parse_range
from .replies import Stats
from .scrubber import PictureCache, ScrubPicture, Scrubber

__all__ = ["CONTAINERS", "MAX_TIME_MS", "SCHEME", "Busy", "Client", "DeadlineExceeded",
           "InvalidCommand", "KeepAlive", "NotFound", "PictureCache", "Preview",
           "PreviewAbandoned", "PreviewCancelled", "PreviewError", "PreviewFailed",
           "PreviewJob", "PreviewTimeout", "ProtocolError", "RangeServer", "RunError",
           "ScrubPicture", "Scrubber", "Stats", "check_id", "check_time", "container_of",
           "new_token", "parse_range", "read_reply"]
