# SPDX-License-Identifier: GPL-2.0-or-later
"""The real add-on library, driven through the host stand-in's C entry point (ctypes).

AddonBridge(bridge_so, addon_so).command(url) answers like Kodi's xbmcvfs.File read to its
end: the reply bytes, or b"" when the open failed.
"""
import ctypes

ERROR_SIZE = 512


class AddonBridge:
    def __init__(self, bridge_path, addon_path):
        lib = ctypes.CDLL(bridge_path)
        lib.velmorin_bridge_load.restype = ctypes.c_void_p
        lib.velmorin_bridge_load.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.velmorin_bridge_command.restype = ctypes.c_int
        lib.velmorin_bridge_command.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte)),
            ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p, ctypes.c_size_t]
        lib.velmorin_bridge_free.restype = None
        lib.velmorin_bridge_free.argtypes = [ctypes.POINTER(ctypes.c_ubyte)]
        lib.velmorin_bridge_unload.restype = None
        lib.velmorin_bridge_unload.argtypes = [ctypes.c_void_p]
        self._lib = lib
        error = ctypes.create_string_buffer(ERROR_SIZE)
        self._bridge = lib.velmorin_bridge_load(addon_path.encode(), error, ERROR_SIZE)
        if not self._bridge:
            raise RuntimeError("cannot load %s: %s" % (addon_path, error.value.decode()))
        self.opens = 0

    def command(self, url):
        """One command; ctypes drops the GIL during the call, so loopback servers written
        in Python keep answering the add-on's reads meanwhile."""
        reply = ctypes.POINTER(ctypes.c_ubyte)()
        length = ctypes.c_size_t(0)
        error = ctypes.create_string_buffer(ERROR_SIZE)
        status = self._lib.velmorin_bridge_command(self._bridge, url.encode(),
                                                   ctypes.byref(reply), ctypes.byref(length),
                                                   error, ERROR_SIZE)
        self.opens += 1
        if status < 0:
            raise RuntimeError("host error on %s: %s" % (url, error.value.decode()))
        if status == 0:
            return b""
        try:
            return ctypes.string_at(reply, length.value)
        finally:
            self._lib.velmorin_bridge_free(reply)

    def unload(self):
        if self._bridge:
            self._lib.velmorin_bridge_unload(self._bridge)
            self._bridge = None
