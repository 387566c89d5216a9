# SPDX-License-Identifier: GPL-2.0-or-later
"""The loopback range server's answers, byte for byte, for a file and a callable source."""
import http.client
import threading

import pytest


DATA = bytes((i * 7 + i // 251) % 256 for i in range(100000))


@pytest.fixture
def sources(tmp_path, server):
    path = tmp_path / "video.mkv"
    path.write_bytes(DATA)
    return {"file": server.add(str(path)),
            "callable": server.add(lambda offset, length: DATA[offset:offset + min(length, 999)],
                                   size=len(DATA), container="mov")}


def ask(server, method, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


N = len(DATA)
CASES = [
    # (Range header, status, first byte, last byte)
    ("bytes=0-0", 206, 0, 0),
    ("bytes=10-19", 206, 10, 19),
    ("bytes=99990-200000", 206, 99990, N - 1),   # the end is clipped to the size
    ("bytes=1234-", 206, 1234, N - 1),
    ("bytes=-10", 206, N - 10, N - 1),
    ("bytes=-200000", 206, 0, N - 1),
    ("bytes=0-99999", 206, 0, N - 1),
    (None, 200, 0, N - 1),
    ("Bytes=0-5", 206, 0, 5),                     # the unit ignores case
    ("bytes= 0-5", 206, 0, 5),                    # and blanks are allowed
    ("items=0-5", 200, 0, N - 1),                 # not a byte range: ignored
    ("bytes=100000-", 416, None, None),
    ("bytes=100000-100001", 416, None, None),
    ("bytes=-0", 416, None, None),
    ("bytes=20-10", 416, None, None),
    ("bytes=0-1,5-6", 416, None, None),          # several ranges are not served
]


@pytest.mark.parametrize("kind", ["file", "callable"])
@pytest.mark.parametrize("range_header, status, first, last", CASES)
def test_get_ranges(server, sources, kind, range_header, status, first, last):
    headers = {"Range": range_header} if range_header else {}
    got_status, got_headers, body = ask(server, "GET", "/" + sources[kind], headers)
    assert got_status == status
    if status == 416:
        assert body == b"" and got_headers["Content-Range"] == "bytes */%d" % N
        return
    assert body == DATA[first:last + 1]
    assert got_headers["Content-Length"] == str(last - first + 1)
    if status == 206:
        assert got_headers["Content-Range"] == "bytes %d-%d/%d" % (first, last, N)


@pytest.mark.parametrize("range_header, length", [(None, N), ("bytes=5-9", 5)])
def test_head_gives_the_size_without_a_body(server, sources, range_header, length):
    headers = {"Range": range_header} if range_header else {}
    status, got_headers, body = ask(server, "HEAD", "/" + sources["file"], headers)
    assert (status, body) == ((206 if range_header else 200), b"")
    assert got_headers["Content-Length"] == str(length)
    assert got_headers["Accept-Ranges"] == "bytes"


@pytest.mark.parametrize("path", ["/" + "f" * 32, "/", "/{file}/", "/{file}?x=1"])
def test_unknown_paths_are_404_never_a_redirect(server, sources, path):
    status, headers, _ = ask(server, "GET", path.format(file=sources["file"]))
    assert status == 404 and "Location" not in headers


def test_describe_and_container(server, sources, tmp_path):
    assert server.describe(sources["file"]) == (N, "matroska")
    assert server.describe(sources["callable"]) == (N, "mov")
    assert len(sources["file"]) == 32 and sources["file"] != sources["callable"]
    with pytest.raises(ValueError):
        server.add(lambda offset, length: b"")  # a callable needs its size
    server.remove(sources["file"])
    assert ask(server, "GET", "/" + sources["file"])[0] == 404


def test_short_source_closes_the_connection(server):
    resource = server.add(lambda offset, length: DATA[offset:min(offset + length, 50)],
                          size=N, container="mov")
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    connection.request("GET", "/" + resource, headers={"Range": "bytes=0-99"})
    response = connection.getresponse()
    assert response.status == 206
    with pytest.raises(http.client.IncompleteRead) as caught:
        response.read()
    assert caught.value.partial == DATA[:50]
    connection.close()


def test_failing_source_answers_502(server):
    def broken(offset, length):
        raise OSError("remote stream gone")
    resource = server.add(broken, size=N, container="mov")
    assert ask(server, "GET", "/" + resource, {"Range": "bytes=0-9"})[0] == 502


def test_a_stalled_request_does_not_hold_up_others(server, sources):
    gate, inside = threading.Event(), threading.Event()

    def slow_read(offset, length):
        inside.set()
        return gate.wait(10) and DATA[offset:offset + length]
    slow = server.add(slow_read, size=N, container="mov")
    stalled = threading.Thread(target=ask, args=(server, "GET", "/" + slow,
                                                 {"Range": "bytes=0-9"}))
    stalled.start()
    try:
        assert inside.wait(5), "the slow request never reached its source"
        status, _, body = ask(server, "GET", "/" + sources["file"], {"Range": "bytes=3-5"})
        assert (status, body) == (206, DATA[3:6])
    finally:
        gate.set()
        stalled.join(10)


def test_binds_loopback_on_an_ephemeral_port(server):
    assert server._http.server_address[0] == "127.0.0.1" and server.port > 0
    assert server.url("x" * 32) == "http://127.0.0.1:%d/%s" % (server.port, "x" * 32)
