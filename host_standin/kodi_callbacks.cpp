// SPDX-License-Identifier: GPL-2.0-or-later
#include "host_standin/kodi_callbacks.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host_standin/host_core.h"
#include "host_standin/host_versions.h"

namespace hoststandin::detail {
namespace {

// Supplies the functions an add-on calls back into its host, and fills the tables that carry them.
// HostCore has both tables filled before it calls ADDON_Create. Log messages, the add-on folder
// and the host's versions come from the HostCore behind the handle; the other answers are fixed,
// with settings reported as unset and paths built from the temporary folder. Returned strings are
// fresh heap copies that the add-on's side must release.
HostCore* Core(KODI_ADDON_BACKEND_HDL hdl) {
  return static_cast<HostCore*>(hdl);
}

// Strings handed to the add-on are malloc'd: the dev kit releases some with
// free_string and some (instance setting strings) with plain free().
char* Dup(const std::string& text) {
  return strdup(text.c_str());
}

// A folder the add-on could use for its data; never created by the host.
std::string ScratchPath(const char* leaf) {
  // The error_code form reports failure without throwing, which matters because the callers are C
  // callbacks. With /tmp as the base, the leaf "temp" gives "/tmp/host_standin/temp/", closing
  // slash included.
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  return (base / "host_standin" / leaf).string() + "/";
}

void FreeString(KODI_ADDON_BACKEND_HDL, char* str) {
  free(str);
}

// Frees the count strings first and then the array that holds them; the array must come last
// because the loop reads the pointers from it.
void FreeStringArray(KODI_ADDON_BACKEND_HDL, char** arr, int count) {
  if (arr == nullptr) return;
  for (int i = 0; i < count; ++i) free(arr[i]);
  free(arr);
}

// Without a handle there is no log to add to, so the message is dropped. A null msg may be passed
// on, since AddLog stores it as empty text.
void LogMessage(KODI_ADDON_BACKEND_HDL hdl, int level, const char* msg) {
  if (hdl != nullptr) Core(hdl)->AddLog(level, msg);
}

char* AddonPath(KODI_ADDON_BACKEND_HDL hdl) {
  return Dup(Core(hdl)->addon_dir());
}
// The add-on folder is derived from the library's own path, so both paths are the same folder.
char* LibPath(KODI_ADDON_BACKEND_HDL hdl) {
  return Dup(Core(hdl)->addon_dir());
}
char* UserPath(KODI_ADDON_BACKEND_HDL) {
  return Dup(ScratchPath("userdata"));
}
char* TempPath(KODI_ADDON_BACKEND_HDL) {
  return Dup(ScratchPath("temp"));
}
// Even an empty answer is allocated, so the add-on can release it like any other string.
char* LocalizedString(KODI_ADDON_BACKEND_HDL, long) {
  return Dup("");
}
bool OpenSettingsDialog(KODI_ADDON_BACKEND_HDL) {
  return false;
}
bool SettingUsingDefault(KODI_ADDON_BACKEND_HDL, const char*) {
  return true;
}
// In this and the other getters, false means no value was found, and the output parameter is left
// untouched. The caller must not read it unless it was set beforehand.
bool GetSettingBool(KODI_ADDON_BACKEND_HDL, const char*, bool*) {
  return false;
}
bool GetSettingInt(KODI_ADDON_BACKEND_HDL, const char*, int*) {
  return false;
}
bool GetSettingFloat(KODI_ADDON_BACKEND_HDL, const char*, float*) {
  return false;
}
// No string is allocated on this path, so there is nothing for the caller to free.
bool GetSettingString(KODI_ADDON_BACKEND_HDL, const char*, char**) {
  return false;
}
// The setters store nothing and report failure, so a later read still finds no value.
bool SetSettingBool(KODI_ADDON_BACKEND_HDL, const char*, bool) {
  return false;
}
bool SetSettingInt(KODI_ADDON_BACKEND_HDL, const char*, int) {
  return false;
}
bool SetSettingFloat(KODI_ADDON_BACKEND_HDL, const char*, float) {
  return false;
}
bool SetSettingString(KODI_ADDON_BACKEND_HDL, const char*, const char*) {
  return false;
}

// Only "path" and "profile" have content, and they agree with AddonPath and UserPath. Any other
// id, null included, gets an allocated empty string.
char* AddonInfo(KODI_ADDON_BACKEND_HDL hdl, const char* id) {
  if (id != nullptr && std::strcmp(id, "path") == 0) return Dup(Core(hdl)->addon_dir());
  if (id != nullptr && std::strcmp(id, "profile") == 0) return Dup(ScratchPath("userdata"));
  return Dup("");
}

// The answer depends on the release chosen for this host: type 110 gives "3.0.1" on Kodi 22, and a
// type that is not in the table gives "0.0.0".
char* TypeVersion(KODI_ADDON_BACKEND_HDL hdl, int type) {
  return Dup(HostTypeVersion(Core(hdl)->host(), type));
}
void* Interface(KODI_ADDON_BACKEND_HDL, const char*, const char*) {
  return nullptr;
}

// The instance table. The dev kit passes the base handle (not the instance
// handle) to get_instance_user_path, so none of these look at their handle.
char* InstanceUserPath(KODI_ADDON_INSTANCE_BACKEND_HDL) {
  // This is the same folder UserPath answers, so instances do not get separate ones.
  return Dup(ScratchPath("userdata"));
}
bool InstanceSettingUsingDefault(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*) {
  return true;
}
bool GetInstanceBool(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*, bool*) {
  return false;
}
bool GetInstanceInt(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*, int*) {
  return false;
}
bool GetInstanceFloat(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*, float*) {
  return false;
}
bool GetInstanceString(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*, char**) {
  return false;
}
bool SetInstanceBool(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*, bool) {
  return false;
}
bool SetInstanceInt(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*, int) {
  return false;
}
bool SetInstanceFloat(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*, float) {
  return false;
}
bool SetInstanceString(KODI_ADDON_INSTANCE_BACKEND_HDL, const char*, const char*) {
  return false;
}

}  // namespace

// Only pointers to core and kodi_addon are stored, so both must live as long as the add-on can
// call back. HostCore meets this by holding the tables as its own members.
void FillAddonCallbacks(HostCore* core, AddonToKodiFuncTable_Addon* to_kodi,
                        AddonToKodiFuncTable_kodi_addon* kodi_addon) {
  kodi_addon->get_addon_path = AddonPath;
  kodi_addon->get_lib_path = LibPath;
  kodi_addon->get_user_path = UserPath;
  kodi_addon->get_temp_path = TempPath;
  kodi_addon->get_localized_string = LocalizedString;
  kodi_addon->open_settings_dialog = OpenSettingsDialog;
  kodi_addon->is_setting_using_default = SettingUsingDefault;
  kodi_addon->get_setting_bool = GetSettingBool;
  kodi_addon->get_setting_int = GetSettingInt;
  kodi_addon->get_setting_float = GetSettingFloat;
  kodi_addon->get_setting_string = GetSettingString;
  kodi_addon->set_setting_bool = SetSettingBool;
  kodi_addon->set_setting_int = SetSettingInt;
  kodi_addon->set_setting_float = SetSettingFloat;
  kodi_addon->set_setting_string = SetSettingString;
  kodi_addon->get_addon_info = AddonInfo;
  kodi_addon->get_type_version = TypeVersion;
  kodi_addon->get_interface = Interface;

  // This pointer comes back as the handle of the callbacks, and Core() casts it straight to
  // HostCore, so nothing of another type may be stored here.
  to_kodi->kodiBase = core;
  to_kodi->free_string = FreeString;
  to_kodi->free_string_array = FreeStringArray;
  to_kodi->addon_log_msg = LogMessage;
  to_kodi->kodi_addon = kodi_addon;
  // The general, audio engine, file system, GUI and network tables are not
  // offered: the add-on under test uses none of them.
  to_kodi->kodi = nullptr;
  to_kodi->kodi_audioengine = nullptr;
  to_kodi->kodi_filesystem = nullptr;
  to_kodi->kodi_gui = nullptr;
  to_kodi->kodi_network = nullptr;
}

// One filled table serves all instances of a host, since each slot points to the same one. That
// works because no entry keeps state for a particular instance.
void FillInstanceCallbacks(KODI_ADDON_INSTANCE_FUNC_CB* callbacks) {
  callbacks->get_instance_user_path = InstanceUserPath;
  callbacks->is_instance_setting_using_default = InstanceSettingUsingDefault;
  callbacks->get_instance_setting_bool = GetInstanceBool;
  callbacks->get_instance_setting_int = GetInstanceInt;
  callbacks->get_instance_setting_float = GetInstanceFloat;
  callbacks->get_instance_setting_string = GetInstanceString;
  callbacks->set_instance_setting_bool = SetInstanceBool;
  callbacks->set_instance_setting_int = SetInstanceInt;
  callbacks->set_instance_setting_float = SetInstanceFloat;
  callbacks->set_instance_setting_string = SetInstanceString;
}

}  // namespace hoststandin::detail
