# SPDX-License-Identifier: GPL-2.0-or-later
"""Fixtures: the real add-on (loaded once per run through the C bridge), the client module
from the repository, a range server per test, and the generated test media."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "script.module.velmorin.preview", "lib"))
sys.path.insert(0, HERE)

from addon_bridge import AddonBridge  # noqa: E402
import velmorin_preview  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--addon", help="the built libvfs.velmorin.preview.so")
    parser.addoption("--bridge", help="the built libvelmorin_host_bridge.so")
    parser.addoption("--media-dir", help="the generated test media")


@pytest.fixture(scope="session")
def addon(request):
    addon_path, bridge_path = request.config.getoption("--addon"), request.config.getoption(
        "--bridge")
    if not addon_path or not bridge_path:
        pytest.skip("--addon and --bridge name the built libraries (run through CTest)")
    bridge = AddonBridge(bridge_path, addon_path)
    yield bridge
    bridge.unload()


@pytest.fixture(scope="session")
def media_dir(request):
    path = request.config.getoption("--media-dir")
    if not path or not os.path.isdir(path):
        pytest.skip("--media-dir names the generated test media (run through CTest)")
    return path


class RecordingServer(velmorin_preview.RangeServer):
    """A RangeServer that keeps every request it answered."""

    def __init__(self):
        super().__init__(on_request=self._keep)
        self.requests = []

    def _keep(self, method, resource, range_header, status, sent):
        self.requests.append({"method": method, "resource": resource, "range": range_header,
                              "status": status, "sent": sent})

    def requests_for(self, resource):
        return [entry for entry in list(self.requests) if entry["resource"] == resource]


@pytest.fixture
def server():
    with RecordingServer() as running:
        yield running


@pytest.fixture
def client(addon, server):
    return velmorin_preview.Client(server=server, opener=addon.command)
