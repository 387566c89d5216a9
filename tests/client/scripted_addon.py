# SPDX-License-Identifier: GPL-2.0-or-later
"""A scripted stand-in for the add-on's replies, for tests that need no library."""
import threading

import velmorin_preview as vp

STATS = (b'{"warm":false,"decoder_warm":false,"generation":3,"elapsed_us":9,"open_us":1,'
         b'"seek_us":1,"packet_us":1,"decode_us":1,"image_us":1,"io_us":1,"io_bytes":5,'
         b'"io_reads":1,"index_entries":4,"actual_ms":-1,"candidates":0,"phase":"open",'
         b'"failure":"decode"}\n')
JPEG = b"\xff\xd8\xff\xe0jpeg\xff\xd9"


class Script:
    """Answers each command by its name (the first component after an optional
    "session/"); a list answers in turn and then repeats its last reply; an exception
    instance is raised (after the command counts as sent). `seen[name]` is set once a
    command of that name was sent."""

    def __init__(self, **answers):
        self.answers = answers
        self.sent = []
        self.seen = {name: threading.Event() for name in answers}

    def __call__(self, url):
        text = url[len(vp.SCHEME):]
        if text.startswith("session/"):
            text = text[len("session/"):]
        name = text.split("/")[0]
        self.sent.append(name)
        answer = self.answers[name]
        if isinstance(answer, list):
            answer = answer.pop(0) if len(answer) > 1 else answer[0]
        self.seen[name].set()
        if isinstance(answer, BaseException):
            raise answer
        return answer


def client_for(**answers):
    script = Script(**answers)
    return vp.Client(port=4242, opener=script, poll_first_s=0.001), script
