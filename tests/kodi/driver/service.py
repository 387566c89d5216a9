# SPDX-License-Identifier: GPL-2.0-or-later
# Test driver that runs inside Kodi as a service add-on.
#
# It reads the plan written by tests/kodi/run_kodi_e2e.py (path in the environment variable
# VELMORIN_E2E_PLAN), opens each command URL through Kodi's VFS exactly as a client add-on
# would, records every reply byte for byte, writes the record as JSON and quits Kodi. It
# judges nothing: the outer script holds the expectations. The two preview flows live here
# only because they have to react to replies (poll until a run ends, lease the generation
# that the stats report names).
import base64
import json
import os
import time
import traceback

import xbmc
import xbmcvfs

POLL_INTERVAL_S = 0.02
PENDING = b"pending\n"


def read_all(url):
    """Opens url through Kodi's VFS and returns all bytes of the opened file.

    A failed open does not raise in Kodi's Python: it reads as empty.
    """
    handle = xbmcvfs.File(url)
    chunks = []
    try:
        while True:
            chunk = handle.readBytes(65536)
            if not chunk:
                break
            chunks.append(bytes(chunk))
    finally:
        handle.close()
    return b"".join(chunks)


class Recorder:
    def __init__(self, scheme):
        self.scheme = scheme

    def call(self, label, command):
        url = self.scheme + command
        began = time.monotonic()
        reply = read_all(url)
        return {
            "label": label,
            "url": url,
            "reply_b64": base64.b64encode(reply).decode("ascii"),
            "ms": round((time.monotonic() - began) * 1000.0, 3),
        }

    def poll(self, label, command, timeout_s):
        """Repeats command while it answers "pending\\n"; records the first other reply."""
        began = time.monotonic()
        polls = 0
        while True:
            record = self.call(label, command)
            polls += 1
            if base64.b64decode(record["reply_b64"]) != PENDING:
                break
            if time.monotonic() - began > timeout_s:
                break
            time.sleep(POLL_INTERVAL_S)
        record["polls"] = polls
        record["ms"] = round((time.monotonic() - began) * 1000.0, 3)
        return record


def generation_from_stats(record):
    try:
        return int(json.loads(base64.b64decode(record["reply_b64"]))["generation"])
    except Exception:  # the outer script reports the malformed document itself
        return 0


def run_session_preview(rec, step, timeout_s):
    calls = []
    prefix = "session/"
    resource = step["resource"]
    for run in step["runs"]:
        token = run["token"]
        calls.append(rec.call("start", "%sstart/%s/%d/%s/%s/%d/%d" % (
            prefix, token, step["port"], resource, step["container"], run["time_ms"],
            step["size"])))
        calls.append(rec.poll("result", "%sresult/%s" % (prefix, token), timeout_s))
        calls.append(rec.call("stats", "%sstats/%s" % (prefix, token)))
    generation = generation_from_stats(calls[-1])
    calls.append(rec.call("lease", "%slease/%s/%d" % (prefix, resource, generation)))
    calls.append(rec.call("close", "%sclose/%s" % (prefix, resource)))
    calls.append(rec.call("result_after_close",
                          "%sresult/%s" % (prefix, step["runs"][-1]["token"])))
    return calls


def run_legacy_preview(rec, step, timeout_s):
    token = step["token"]
    return [
        rec.call("start", "start/%s/%d/%s/%s/%d" % (token, step["port"], step["resource"],
                                                    step["container"], step["time_ms"])),
        rec.poll("result", "result/%s" % token, timeout_s),
        rec.call("release", "release/%s" % token),
        rec.call("result_after_release", "result/%s" % token),
    ]


# --------------------------------------------------------------------------------------
# The client module (script.module.velmorin.preview) and its demo, inside Kodi
# --------------------------------------------------------------------------------------
def run_module_preview(step):
    """Imports the installed module and makes previews through it with its default
    opener (xbmcvfs.File) and its own range server."""
    import velmorin_preview
    record = {"module_file": velmorin_preview.__file__, "previews": []}
    server = velmorin_preview.RangeServer()
    try:
        client = velmorin_preview.Client(server=server)
        resource = server.add(step["video"])
        for time_ms in step["times_ms"]:
            began = time.monotonic()
            picture = client.preview(resource, time_ms)
            record["previews"].append({
                "requested_ms": time_ms, "shown_ms": picture.time_ms,
                "jpeg_b64": base64.b64encode(picture.jpeg).decode("ascii"),
                "stats": picture.stats.as_dict(), "polls": picture.polls,
                "ms": round((time.monotonic() - began) * 1000.0, 3)})
        generation = record["previews"][-1]["stats"]["generation"]
        record["lease"] = client.lease(resource, generation)
        record["close"] = client.close(resource)
        legacy = client.preview(resource, step["times_ms"][0], protocol=1)
        record["legacy_shown_ms"] = legacy.time_ms
    finally:
        server.stop()
    return record


def run_demo(step):
    """Runs the step's add-on (the demo's test hand, tests/kodi/demo_drive/) as a user
    runs a script (RunScript) with the step's arguments and waits for its report."""
    report = step["args"]["report"]
    args = ",".join("%s=%s" % item for item in step["args"].items())
    xbmc.executebuiltin("RunScript(%s,%s)" % (step["addon"], args))
    monitor = xbmc.Monitor()
    deadline = time.monotonic() + float(step.get("timeout_s", 90))
    while not os.path.exists(report) and time.monotonic() < deadline:
        if monitor.waitForAbort(0.2):
            break
    if not os.path.exists(report):
        return {"error": "the demo wrote no report within %s s" % step.get("timeout_s", 90)}
    with open(report, encoding="utf-8") as handle:
        return {"report": json.load(handle)}


CLIENT_STEPS = {"module_preview": run_module_preview, "demo": run_demo}


def run_plan(plan):
    rec = Recorder(plan["scheme"])
    timeout_s = float(plan.get("poll_timeout_s", 20))
    steps = []
    for step in plan["steps"]:
        entry = {"name": step["name"], "kind": step["kind"]}
        try:
            if step["kind"] == "open":
                entry["calls"] = [rec.call("open", step["command"])]
            elif step["kind"] == "session_preview":
                entry["calls"] = run_session_preview(rec, step, timeout_s)
            elif step["kind"] == "legacy_preview":
                entry["calls"] = run_legacy_preview(rec, step, timeout_s)
            elif step["kind"] in CLIENT_STEPS:
                entry.update(CLIENT_STEPS[step["kind"]](step))
            else:
                entry["error"] = "unknown step kind"
        except Exception:
            entry["error"] = traceback.format_exc()
        steps.append(entry)
    return steps


def write_json_atomically(path, document):
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=1)
    os.replace(temp, path)


def main():
    plan_path = os.environ.get("VELMORIN_E2E_PLAN", "")
    if not plan_path:
        xbmc.log("velmorin e2e driver: VELMORIN_E2E_PLAN is not set", xbmc.LOGERROR)
        return
    began = time.monotonic()
    result = {"build_version": xbmc.getInfoLabel("System.BuildVersion"), "steps": []}
    try:
        with open(plan_path, encoding="utf-8") as plan_file:
            plan = json.load(plan_file)
        result["steps"] = run_plan(plan)
        result_path = plan["result_path"]
    except Exception:
        result["error"] = traceback.format_exc()
        result_path = os.path.join(os.path.dirname(plan_path), "result.json")
    result["elapsed_ms"] = round((time.monotonic() - began) * 1000.0, 3)
    write_json_atomically(result_path, result)
    xbmc.log("velmorin e2e driver: result written to %s" % result_path, xbmc.LOGINFO)
    xbmc.executebuiltin("Quit")


main()
