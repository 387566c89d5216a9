// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// A C entry point to the host stand-in, for programs that cannot link C++ (Python
// through ctypes): load the add-on library, send command URLs, unload.
//
// One bridge owns one AddonHost and one VFS instance. Commands may be sent from
// several threads at once, as Kodi does; load and unload must not overlap other calls
// on the same bridge. Only one bridge may have a given library loaded at a time.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velmorin_bridge velmorin_bridge;

// Loads the add-on at so_path and creates its VFS instance. Returns NULL on failure
// and writes the reason (NUL-terminated, cut to fit) into error[0..error_size).
velmorin_bridge* velmorin_bridge_load(const char* so_path, char* error, size_t error_size);

// Opens url, reads the whole reply as Kodi does and closes it. Returns 1 with the
// reply in *reply (free it with velmorin_bridge_free; non-NULL even when empty) and
// its length in *length; 0 when the open failed (as Kodi, a failed open has no reply);
// -1 on an error of the host (reason in error[]).
int velmorin_bridge_command(velmorin_bridge* bridge, const char* url, unsigned char** reply,
                            size_t* length, char* error, size_t error_size);

void velmorin_bridge_free(unsigned char* reply);

// Destroys the instance and the add-on and unloads the library. NULL is ignored.
void velmorin_bridge_unload(velmorin_bridge* bridge);

#ifdef __cplusplus
}
#endif
