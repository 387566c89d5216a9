# SPDX-License-Identifier: GPL-2.0-or-later
"""Running Kodi under xvfb-run with the plan, killing it with its display when it hangs,
and reading what it left: its version and the checks of its log.
"""
import os
import re
import signal
import subprocess

from e2e_common import ADDON_ID, ADDON_LIBRARY


def become_subreaper():
    """Makes orphaned descendants (Kodi and Xvfb after a kill) our children, so that we
    can reap them; otherwise they stay zombies where init does not reap."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def reap_process_group(group):
    while True:
        try:
            os.waitpid(-group, 0)
        except ChildProcessError:
            return


def run_kodi(work, home, plan_path, timeout_s):
    become_subreaper()
    user_home = os.path.join(work, "user")
    os.makedirs(user_home, exist_ok=True)
    env = dict(os.environ, HOME=user_home, KODI_DATA=home, KODI_AE_SINK="PULSE",
               CRASHLOG_DIR=work, VELMORIN_E2E_PLAN=plan_path)
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24 -nolisten tcp",
               "kodi", "--windowing=x11"]
    with open(os.path.join(work, "kodi-console.log"), "wb") as console:
        # A session of its own, so that a hung Kodi is killed together with Xvfb.
        process = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=console, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            return process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            # SIGKILL at once: the kodi wrapper passes SIGTERM on, and kodi.bin can outlive
            # xvfb-run while it shuts down.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
            reap_process_group(process.pid)
            return "timeout after %d s" % timeout_s


def check_kodi_log(text, exit_code, crash_logs):
    problems = []
    if exit_code != 0:
        problems.append("Kodi exited with %s" % exit_code)
    if crash_logs:
        problems.append("Kodi wrote crash reports: %s" % crash_logs)
    if not re.search(r"CAddonMgr::FindAddons: %s v\S+ installed" % re.escape(ADDON_ID), text):
        problems.append("Kodi did not register %s" % ADDON_ID)
    if re.search(r"incompatible", text, re.IGNORECASE):
        problems.append("Kodi reports an incompatible add-on")
    if not re.search(r"Loading: \S*/%s/%s" % (re.escape(ADDON_ID), re.escape(ADDON_LIBRARY)),
                     text):
        problems.append("Kodi never loaded %s" % ADDON_LIBRARY)
    if re.search(r"Couldn't create instance|returned bad status", text):
        problems.append("Kodi could not create a VFS instance of the add-on")
    if "Dll Destroyed - Velmorin preview" not in text:
        problems.append("Kodi did not unload the add-on")
    if "Exiting the application" not in text:
        problems.append("Kodi did not shut down cleanly")
    return problems


def relevant_log_lines(text):
    pattern = re.compile(r"velmorin|e2edriver|incompatible|CAddonDll|Traceback|Error Type|"
                         r"Error Contents|Exception|crash|segfault", re.IGNORECASE)
    lines = text.splitlines()
    picked = [line for line in lines if pattern.search(line)]
    return picked[-80:] + ["----- last lines of kodi.log -----"] + lines[-25:]


def kodi_version(text):
    match = re.search(r"Starting Kodi .*?\((\d+\.\d+[^ )]*)", text)
    package = re.search(r"Debian package version: ([^)\s]+)", text)
    if not match:
        return "unknown"
    return match.group(1) + (" (Debian %s)" % package.group(1) if package else "")
