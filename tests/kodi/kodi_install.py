# SPDX-License-Identifier: GPL-2.0-or-later
"""Kodi on the machine: finds Kodi, Xvfb and xauth, installs Debian 12's packages when
they are missing, or says why the test is skipped.
"""
import os
import re
import shutil
import subprocess
import time

from e2e_common import log

SKIP = 77


class Skip(Exception):
    pass


APT_INSTALL = ["apt-get", "install", "-y", "-t", "bookworm", "--no-install-recommends",
               "-o", "DPkg::Lock::Timeout=300", "kodi", "xvfb", "xauth"]


def kodi_present():
    return all(shutil.which(tool) for tool in ("kodi", "xvfb-run", "xauth"))


def dpkg_version(package):
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                              capture_output=True, text=True)
    except OSError:
        return ""
    return done.stdout.strip() if done.returncode == 0 else ""


def ensure_kodi():
    """Installs Kodi 20 from Debian 12 when it is missing; raises Skip when it cannot."""
    if kodi_present():
        return
    try:
        with open("/etc/debian_version") as release:
            debian = release.read().strip()
    except OSError:
        raise Skip("Kodi is not installed and this is not a Debian system")
    if not debian.startswith("12"):
        raise Skip("Kodi is not installed and the system is Debian %s, not 12" % debian)
    python = dpkg_version("python3")
    if not python.startswith("3.11."):
        raise Skip("Kodi is not installed and the system's python3 (%s) is no longer "
                   "Debian 12's" % (python or "none"))
    if os.geteuid() != 0:
        raise Skip("Kodi is not installed and installing it needs root")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    log("installing Kodi: " + " ".join(APT_INSTALL))
    began = time.monotonic()
    done = subprocess.run(APT_INSTALL, env=env, capture_output=True, text=True)
    if done.returncode != 0 and re.search(
            r"Unable to locate package|has no installation candidate|Failed to fetch|"
            r"404\s+Not Found", done.stdout + done.stderr):
        log("package lists look stale; running apt-get update")
        subprocess.run(["apt-get", "update"], env=env, capture_output=True, text=True)
        done = subprocess.run(APT_INSTALL, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        tail = "\n".join((done.stdout + done.stderr).strip().splitlines()[-8:])
        raise Skip("Kodi could not be installed (apt-get exit %d):\n%s"
                   % (done.returncode, tail))
    if not kodi_present():
        raise Skip("apt-get succeeded but kodi, xvfb-run or xauth is still missing")
    log("Kodi installed in %.1f s (package version %s)"
        % (time.monotonic() - began, dpkg_version("kodi")))
