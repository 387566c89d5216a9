#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The layer check itself: it refuses a planted cycle and a forbidden include,
and accepts a tree whose folders only include downwards."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layers.py")


def run_on(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True,
                              text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downwards only", {
                "protocol/service.cpp": '#include "session_engine/engine.h"\n',
                "session_engine/engine.h": '#include "pipeline/step.h"\n',
                "pipeline/step.h": "",
            }, 0, "no cycle"),
            ("planted cycle between two tool folders", {
                "tools/a/a.cpp": '#include "tools/b/b.h"\n',
                "tools/b/b.h": '#include "tools/a/a.h"\n',
                "tools/a/a.h": "",
            }, 1, "cycle: tools/a/ -> tools/b/ (tools/a/a.cpp); tools/b/ -> tools/a/ (tools/b/b.h)"),
            ("an engine including the router", {
                "protocol/service.cpp": '#include "session_engine/engine.h"\n',
                "session_engine/engine.cpp": '#include "protocol/words.h"\n',
                "session_engine/engine.h": "",
                "protocol/words.h": "",
            }, 1, "session_engine/engine.cpp includes from protocol/"),
        ]
        for name, files, status, text in cases:
            with self.subTest(name):
                code, out = run_on(files)
                self.assertEqual(code, status, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
