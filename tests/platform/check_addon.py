#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""What a host's dynamic linker and Kodi's add-on installer see of the built add-on.

Usage: check_addon.py --readelf READELF --machine {x86_64,aarch64} --os {linux,android}
                      --library LIB.so --zip ADDON.zip GROUP
GROUP is Library (the built library) or Zip (the installable zip and the library in it).

Library checks: ELF64 shared object for the right machine; exactly the three entry
points exported; every load segment aligned for 16 KiB pages; no text relocations; a
non-executable stack; only the C and C++ runtimes, libm and the dynamic linker needed,
and every undefined symbol resolved by one of them.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

ARGS = None
ADDON_ID = "vfs.velmorin.preview"
LIBRARY_NAME = "lib%s.so" % ADDON_ID
ENTRY_POINTS = {"ADDON_Create", "ADDON_GetTypeVersion", "ADDON_GetTypeMinVersion"}
PAGE_16K = 16384

# readelf's name of each machine.
MACHINES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}
# The libraries the add-on may need: C runtime (with the glibc parts that were once
# separate), libm, the C++ runtime (Linux only: Android links it statically) and the
# dynamic linker.
ALLOWED_NEEDED = {
    "linux": {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
              "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2",
              "ld-linux-aarch64.so.1"},
    "android": {"libc.so", "libm.so", "libdl.so"},
}
# Unversioned weak references the C runtime's start files leave in every library.
CRT_WEAK = {"__gmon_start__", "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable",
            "__cxa_finalize"}
# The Kodi 20 platform tag for each build: what kodi.bin of Debian 12's x86-64 and
# arm64 packages accepts (linux-x86_64, linux-aarch64), and what Kodi's own add-on
# build tags Android arm64 add-ons with (PrepareEnv.cmake: android-aarch64).
PLATFORM_TAGS = {("linux", "x86_64"): "linux-x86_64", ("linux", "aarch64"): "linux-aarch64",
                 ("android", "aarch64"): "android-aarch64"}


def readelf(*args):
    done = subprocess.run([ARGS.readelf, "-W", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("%s %s failed: %s" % (ARGS.readelf, " ".join(args), done.stderr))
    return done.stdout


def dynamic_symbols(path):
    """(name, version, bind, vis, ndx) of each symbol of .dynsym."""
    symbols = []
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        bind, vis, ndx, name = fields[4], fields[5], fields[6], fields[7]
        base, _, version = name.partition("@")
        symbols.append((base, version.lstrip("@"), bind, vis, ndx))
    return symbols


def version_files(path):
    """Version name (GLIBC_2.17, ...) -> the library that defines it (.gnu.version_r)."""
    files, current = {}, None
    for line in readelf("-V", path).splitlines():
        file_match = re.search(r"File: (\S+)", line)
        if file_match:
            current = file_match.group(1)
            continue
        name_match = re.search(r"Name: (\S+)\s+Flags", line)
        if name_match and current:
            files[name_match.group(1)] = current
    return files


class LibraryChecks:
    """Mixed into a TestCase whose library() returns the path to check."""

    def test_elf64_shared_object_for_the_machine(self):
        header = readelf("-h", self.library())
        self.assertRegex(header, r"Class:\s+ELF64")
        self.assertRegex(header, r"Type:\s+DYN")
        self.assertRegex(header, r"Machine:\s+%s\n" % re.escape(MACHINES[ARGS.machine]))

    def test_exports_exactly_the_three_entry_points(self):
        exported = {name for name, _, bind, vis, ndx in dynamic_symbols(self.library())
                    if ndx != "UND" and bind in ("GLOBAL", "WEAK", "UNIQUE")
                    and vis in ("DEFAULT", "PROTECTED") and name}
        self.assertEqual(exported, ENTRY_POINTS)

    def test_load_segments_fit_16k_pages(self):
        segments = [line.split() for line in readelf("-l", self.library()).splitlines()
                    if line.split()[:1] == ["LOAD"]]
        self.assertTrue(segments, "no PT_LOAD segment")
        for fields in segments:
            offset, vaddr, align = int(fields[1], 16), int(fields[2], 16), int(fields[-1], 16)
            with self.subTest(segment=" ".join(fields)):
                self.assertEqual(align % PAGE_16K, 0, "alignment 0x%x" % align)
                self.assertEqual(offset % PAGE_16K, vaddr % PAGE_16K)

    def test_no_text_relocations_and_no_executable_stack(self):
        dynamic = readelf("-d", self.library())
        self.assertNotIn("TEXTREL", dynamic)
        stack = [line for line in readelf("-l", self.library()).splitlines()
                 if "GNU_STACK" in line]
        self.assertEqual(len(stack), 1, "no GNU_STACK header")
        self.assertNotIn("E", stack[0].split()[-2], stack[0])

    def test_needs_only_the_runtimes(self):
        path = self.library()
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                                readelf("-d", path)))
        allowed = ALLOWED_NEEDED[ARGS.os]
        self.assertLessEqual(needed, allowed, "needs more than the runtimes")
        files = version_files(path)
        strays = []
        for name, version, bind, _, ndx in dynamic_symbols(path):
            if ndx != "UND" or not name:
                continue
            if version:
                if files.get(version) not in allowed:
                    strays.append("%s@%s (%s)" % (name, version, files.get(version)))
            elif not (bind == "WEAK" and name in CRT_WEAK):
                strays.append(name + " (unversioned, origin unknown)")
        self.assertEqual(strays, [], "undefined symbols outside the runtimes")


class Library(LibraryChecks, unittest.TestCase):
    def library(self):
        return ARGS.library


class Zip(LibraryChecks, unittest.TestCase):
    """The zip as Kodi's "Install from zip file" takes it, and the library inside."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        with zipfile.ZipFile(ARGS.zip) as archive:
            cls.names = {n for n in archive.namelist() if not n.endswith("/")}
            archive.extractall(cls.tmp.name)
        cls.folder = os.path.join(cls.tmp.name, ADDON_ID)
        cls.manifest = ET.parse(os.path.join(cls.folder, "addon.xml")).getroot()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def library(self):
        return os.path.join(self.folder, LIBRARY_NAME)

    def test_one_folder_named_by_the_id_with_the_add_on_files(self):
        self.assertEqual(self.names, {ADDON_ID + "/" + n for n in (
            "addon.xml", LIBRARY_NAME, "LICENSE.txt", "resources/icon.png")})

    def test_name_version_and_platform_agree_with_the_manifest(self):
        platform = PLATFORM_TAGS[(ARGS.os, ARGS.machine)]
        self.assertEqual(self.manifest.get("id"), ADDON_ID)
        self.assertEqual(os.path.basename(ARGS.zip), "%s-%s-%s.zip"
                         % (ADDON_ID, self.manifest.get("version"), platform))
        metadata = self.manifest.find("extension[@point='xbmc.addon.metadata']")
        self.assertEqual(metadata.findtext("platform").split(), [platform])
        self.assertEqual(metadata.findtext("license"), "GPL-2.0-or-later")
        self.assertEqual(metadata.findtext("assets/icon"), "resources/icon.png")
        vfs = self.manifest.find("extension[@point='kodi.vfs']")
        self.assertEqual(vfs.get("library_" + ARGS.os), LIBRARY_NAME)

    def test_imports_the_interfaces_of_its_kodi_release(self):
        # Kodi 22: main 2.0.4 (minimum 2.0.3); Kodi 20 and 21: main 2.0.2 (2.0.0).
        # Both: VFS 3.0.1. The add-on's major version is Kodi's.
        expected = {
            "22": {"kodi.binary.global.main": ("2.0.4", "2.0.3"),
                   "kodi.binary.instance.vfs": ("3.0.1", "3.0.1")},
            "21": {"kodi.binary.global.main": ("2.0.2", "2.0.0"),
                   "kodi.binary.instance.vfs": ("3.0.1", "3.0.1")},
        }[ARGS.kodi]
        imports = {i.get("addon"): (i.get("version"), i.get("minversion"))
                   for i in self.manifest.findall("requires/import")}
        self.assertEqual(imports, expected)
        self.assertEqual(self.manifest.get("version").split(".")[0], ARGS.kodi)

    def test_icon_is_a_png(self):
        with open(os.path.join(self.folder, "resources", "icon.png"), "rb") as icon:
            self.assertEqual(icon.read(8), b"\x89PNG\r\n\x1a\n")

    def test_library_is_stripped_of_debug_information(self):
        sections = readelf("-S", self.library())
        self.assertNotIn(".debug_info", sections)
        self.assertIn(".dynsym", sections)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("--os", required=True, choices=sorted(ALLOWED_NEEDED))
    parser.add_argument("--library", required=True)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--kodi", required=True, choices=["22", "21"],
                        help="the Kodi release the build is for (22, or 21 for Kodi 20 and 21)")
    parser.add_argument("group", choices=["Library", "Zip"])
    ARGS = parser.parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
