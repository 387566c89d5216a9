# SPDX-License-Identifier: GPL-2.0-or-later
"""The range server's connections: idle peers, stop(), resource ids, what it reports and
what it prints."""
import http.client
import socket
import struct
import threading

import pytest

import velmorin_preview as vp

DATA = bytes(range(256)) * 64


def test_an_idle_connection_is_closed():
    with vp.RangeServer(idle_timeout_s=0.2) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as peer:
            assert peer.recv(1) == b""  # closed by the server, not our 10 s timeout


def test_stop_ends_open_connections_and_forgets_resources():
    server = vp.RangeServer()
    resource = server.add(lambda offset, length: DATA[offset:offset + length], size=len(DATA),
                          container="mov")
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        connection.request("GET", "/" + resource, headers={"Range": "bytes=0-9"})
        response = connection.getresponse()
        assert (response.status, response.read()) == (206, DATA[:10])
        server.stop()
        with pytest.raises(KeyError):
            server.describe(resource)
        with pytest.raises((http.client.HTTPException, OSError)):
            connection.request("GET", "/" + resource, headers={"Range": "bytes=0-9"})
            connection.getresponse()
    finally:
        connection.close()
        server.stop()


@pytest.mark.parametrize("resource", ["movie/../x", "F" * 32, "f" * 33, ""])
def test_resource_ids_of_your_own_must_look_random(resource):
    with vp.RangeServer() as server:
        with pytest.raises(ValueError):
            server.add(lambda offset, length: b"", size=1, container="mov", resource=resource)
        assert server.add(lambda offset, length: b"", size=1, container="mov",
                          resource="0" * 32) == "0" * 32


def test_answers_report_their_real_status_and_name_no_python():
    seen, done = [], threading.Event()

    def on_request(method, resource, range_header, status, sent):
        seen.append(status)
        done.set()

    def broken(offset, length):
        raise OSError("remote stream gone")

    with vp.RangeServer(on_request=on_request) as server:
        resource = server.add(broken, size=100, container="mov")
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        connection.request("GET", "/" + resource, headers={"Range": "bytes=0-9"})
        response = connection.getresponse()
        connection.close()
        assert done.wait(5)
    assert (response.status, seen) == (502, [502])
    assert response.getheader("Server") == "velmorin-range/1"


def test_a_peer_that_resets_prints_no_traceback(capfd):
    served = threading.Event()
    with vp.RangeServer(on_request=lambda *args: served.set()) as server:
        resource = server.add(lambda offset, length: DATA[offset:offset + length],
                              size=len(DATA), container="mov")
        peer = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        peer.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\nRange: bytes=0-999\r\n\r\n"
                     % resource.encode())
        assert served.wait(5)
        # Closing with the answer unread resets the connection, as a reader that aborts
        # a transfer does.
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        peer.close()
    # stop() has waited for the connection's thread.
    assert "Traceback" not in capfd.readouterr().err
