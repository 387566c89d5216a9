#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""End-to-end test of the preview add-on inside a real, headless Kodi.

Installs Kodi if needed, builds a fresh Kodi home with our add-on (its x86-64 zip,
unpacked into addons/ as Kodi's "Install from zip file" does) and the driver service
add-on (tests/kodi/driver), both enabled, serves the test media over a loopback HTTP
server with byte ranges, runs Kodi under xvfb-run until the driver has written its
record and quit Kodi, then checks every reply and Kodi's log.

Exit codes: 0 passed, 1 failed, 77 skipped (Kodi could not be installed or run here).
Python 3 standard library only.

The parts, beside this file: kodi_install.py (Kodi and the headless display on the machine),
kodi_home.py (the Kodi home and its add-on database), media_server.py (the media over
HTTP), e2e_plan.py (the steps the driver runs), kodi_run.py (running Kodi, its log),
step_checks.py (the checks of each step), pictures.py (JPEG, screenshot and colour helpers)
and e2e_common.py (the names they share).
"""
import argparse
import json
import os
import shutil
import sys
import threading
import time

from e2e_common import SCHEME, log
from e2e_plan import (HDR_FILE, LEGACY_FILE, SEEKBAR_FILE, SESSION_FILE, build_plan,
                      client_plan_steps)
from kodi_home import install_client_addons, make_kodi_home
from kodi_install import SKIP, Skip, ensure_kodi
from kodi_run import check_kodi_log, kodi_version, relevant_log_lines, run_kodi
from media_server import MediaServer, resource_id
from step_checks import check_client_steps, check_driver_result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zip", required=True, help="the add-on's x86-64 zip")
    parser.add_argument("--media-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--driver-dir",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "driver"))
    parser.add_argument("--kodi-timeout", type=int, default=180)
    args = parser.parse_args()
    began = time.monotonic()

    try:
        ensure_kodi()
    except Skip as reason:
        log("SKIPPED: %s" % reason)
        return SKIP

    work = os.path.abspath(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    home = os.path.join(work, "kodi-home")
    try:
        make_kodi_home(home, args.zip, args.driver_dir)
    except RuntimeError as error:
        log("FAILED: %s" % error)
        return 1
    install_client_addons(home)

    media = {}
    for name in (SESSION_FILE, LEGACY_FILE, SEEKBAR_FILE, HDR_FILE):
        path = os.path.realpath(os.path.join(args.media_dir, name))
        if not os.path.isfile(path):
            log("FAILED: test media %s is missing in %s" % (name, args.media_dir))
            return 1
        media[name] = {"id": resource_id(name), "path": path, "size": os.path.getsize(path)}
    server = MediaServer({entry["id"]: entry["path"] for entry in media.values()})
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    steps, expected = build_plan(port, media)
    client_steps = client_plan_steps(work, media, args.media_dir)
    plan_path = os.path.join(work, "plan.json")
    result_path = os.path.join(work, "result.json")
    with open(plan_path, "w") as plan_file:
        json.dump({"scheme": SCHEME, "result_path": result_path, "poll_timeout_s": 20,
                   "steps": steps + client_steps}, plan_file, indent=1)

    log("media server on 127.0.0.1:%d; starting Kodi (home %s)" % (port, home))
    kodi_began = time.monotonic()
    exit_code = run_kodi(work, home, plan_path, args.kodi_timeout)
    kodi_seconds = time.monotonic() - kodi_began
    server.shutdown()

    log_path = os.path.join(home, "temp", "kodi.log")
    try:
        with open(log_path, encoding="utf-8-sig", errors="replace") as kodi_log:
            log_text = kodi_log.read()
    except OSError:
        log_text = ""
    crash_logs = [name for name in os.listdir(work) if name.startswith("kodi_crashlog")]
    log("Kodi %s ran %.1f s, exit %s" % (kodi_version(log_text), kodi_seconds, exit_code))

    failures = check_kodi_log(log_text, exit_code, crash_logs)
    lines = []
    try:
        with open(result_path) as result_file:
            result = json.load(result_file)
    except (OSError, ValueError) as error:
        failures.append("no driver result (%s)" % error)
        result = None
    if result is not None:
        log("driver: %s, %d steps in %.0f ms" % (result.get("build_version"),
                                                  len(result.get("steps", [])),
                                                  result.get("elapsed_ms", 0)))
        step_failures, lines = check_driver_result(result, steps, expected, server)
        failures.extend("case failed: " + name for name in step_failures)
        client_failures, client_lines = check_client_steps(result, client_steps, home,
                                                            args.media_dir)
        failures.extend("case failed: " + name for name in client_failures)
        lines.extend(client_lines)
    for line in lines:
        print("  " + line)
    with open(os.path.join(work, "media-requests.json"), "w") as requests_file:
        json.dump(server.requests, requests_file, indent=1)
    log("media server: %d requests" % len(server.requests))
    log("wall time %.1f s" % (time.monotonic() - began))
    if failures:
        print("\n".join(["", "FAILED:"] + ["  " + failure for failure in failures]))
        print("\nRelevant lines of %s:" % log_path)
        print("\n".join("  " + line for line in relevant_log_lines(log_text)))
        print("\nDriver record and Kodi home kept in " + work)
        return 1
    log("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
