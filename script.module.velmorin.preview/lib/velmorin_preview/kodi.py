# SPDX-License-Identifier: GPL-2.0-or-later
"""What the module needs of Kodi itself: its log and its abort signal.

Both work outside Kodi too: the log then goes to Python's logging (logger
"velmorin_preview"), and without a monitor only the module's own stop events count.
"""
import logging

DEBUG, INFO, WARNING, ERROR = "debug", "info", "warning", "error"
WAIT_SLICE_S = 0.1  # how often a wait through Kodi's monitor looks at its own stop event

_fallback = logging.getLogger("velmorin_preview")
_PY_LEVELS = {DEBUG: logging.DEBUG, INFO: logging.INFO, WARNING: logging.WARNING,
              ERROR: logging.ERROR}


def _xbmc():
    try:
        import xbmc
    except ImportError:
        return None
    return xbmc


def log(message, level=INFO):
    """Writes a line to Kodi's log (xbmc.log at the matching level), else to logging."""
    xbmc = _xbmc()
    if xbmc is None:
        _fallback.log(_PY_LEVELS[level], message)
        return
    kodi_level = {DEBUG: xbmc.LOGDEBUG, INFO: xbmc.LOGINFO, WARNING: xbmc.LOGWARNING,
                  ERROR: xbmc.LOGERROR}[level]
    xbmc.log("[velmorin_preview] %s" % message, kodi_level)


def default_monitor():
    """Kodi's xbmc.Monitor() inside Kodi; None elsewhere."""
    xbmc = _xbmc()
    return xbmc.Monitor() if xbmc is not None else None


def wait(event, seconds, monitor=None):
    """Waits up to `seconds` for `event`, through the monitor's waitForAbort when there is
    one. True when the wait should end the caller: the event is set or Kodi asks to abort."""
    if monitor is None:
        return event.wait(seconds)
    remaining = seconds
    while True:
        if event.is_set():
            return True
        step = max(0.001, min(WAIT_SLICE_S, remaining))  # waitForAbort(0) never returns
        if monitor.waitForAbort(step) or monitor.abortRequested():
            return True
        remaining -= step
        if remaining <= 0:
            return event.is_set()
