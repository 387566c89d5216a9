# SPDX-License-Identifier: GPL-2.0-or-later
"""A fresh Kodi home: our add-on unpacked from its zip, the driver, the client module, the
demo and the demo's test hand copied in, all entered as enabled in Kodi's add-on
database.
"""
import os
import shutil
import sqlite3
import time
import zipfile

from e2e_common import (ADDON_ID, ADDON_LIBRARY, CLIENT_MODULE_ID, DEMO_DRIVE_ID, DEMO_ID,
                        DRIVER_ID)

# The add-on database of Kodi 20 (Addons33.db), as Kodi itself creates it. With the rows
# for our two add-ons present before the first start, Kodi enables them at once; without
# them it registers hand-copied add-ons as disabled.
ADDON_DB_NAME = "Addons33.db"
ADDON_DB_SCHEMA = """
CREATE TABLE version (idVersion integer, iCompressCount integer);
CREATE TABLE addons (id INTEGER PRIMARY KEY,metadata BLOB,addonID TEXT NOT NULL,
  version TEXT NOT NULL,name TEXT NOT NULL,summary TEXT NOT NULL,news TEXT NOT NULL,
  description TEXT NOT NULL);
CREATE TABLE repo (id integer primary key, addonID text,checksum text, lastcheck text,
  version text, nextcheck TEXT);
CREATE TABLE addonlinkrepo (idRepo integer, idAddon integer);
CREATE TABLE update_rules (id integer primary key, addonID TEXT, updateRule INTEGER);
CREATE TABLE package (id integer primary key, addonID text, filename text, hash text);
CREATE TABLE installed (id INTEGER PRIMARY KEY, addonID TEXT UNIQUE, enabled BOOLEAN,
  installDate TEXT, lastUpdated TEXT, lastUsed TEXT, origin TEXT NOT NULL DEFAULT '',
  disabledReason INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idxAddons ON addons(addonID);
CREATE UNIQUE INDEX ix_addonlinkrepo_1 ON addonlinkrepo ( idAddon, idRepo );
CREATE UNIQUE INDEX ix_addonlinkrepo_2 ON addonlinkrepo ( idRepo, idAddon );
CREATE UNIQUE INDEX idxUpdate_rules ON update_rules(addonID, updateRule);
CREATE UNIQUE INDEX idxPackage ON package(filename);
INSERT INTO version VALUES (33, 0);
"""
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO_DRIVE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_drive")


def install_addon_zip(zip_path, addons):
    """Unpacks the add-on's zip into <home>/addons/, as Kodi's "Install from zip file" does."""
    if not os.path.isfile(zip_path):
        raise RuntimeError("no add-on zip %s (is the add-on built?)" % zip_path)
    with zipfile.ZipFile(zip_path) as archive:
        archive.extractall(addons)
    for name in ("addon.xml", ADDON_LIBRARY):
        if not os.path.isfile(os.path.join(addons, ADDON_ID, name)):
            raise RuntimeError("%s holds no %s/%s" % (zip_path, ADDON_ID, name))


def enable_addons(home, addon_ids):
    """Enters the add-ons as installed and enabled in Kodi's add-on database, which is
    made first when the home has none yet."""
    database = os.path.join(home, "userdata", "Database")
    os.makedirs(database, exist_ok=True)
    path = os.path.join(database, ADDON_DB_NAME)
    fresh = not os.path.exists(path)
    connection = sqlite3.connect(path)
    try:
        if fresh:
            connection.executescript(ADDON_DB_SCHEMA)
        now = time.strftime("%Y-%m-%d %H:%M:%S")
        connection.executemany(
            "INSERT INTO installed (addonID, enabled, installDate) VALUES (?, 1, ?)",
            [(addon_id, now) for addon_id in addon_ids])
        connection.commit()
    finally:
        connection.close()


def make_kodi_home(home, addon_zip, driver_dir):
    addons = os.path.join(home, "addons")
    os.makedirs(addons)
    install_addon_zip(addon_zip, addons)
    shutil.copytree(driver_dir, os.path.join(addons, DRIVER_ID),
                    ignore=shutil.ignore_patterns("__pycache__"))
    enable_addons(home, [ADDON_ID, DRIVER_ID])
    # Debug logging: Kodi then logs the loading of binary add-ons, which the checks use.
    with open(os.path.join(home, "userdata", "advancedsettings.xml"), "w") as settings:
        settings.write('<advancedsettings version="1.0"><loglevel>1</loglevel>'
                       '</advancedsettings>\n')


def install_client_addons(home):
    """Copies the module, the demo and the demo's test hand into the Kodi home and enables
    them."""
    addons = os.path.join(home, "addons")
    sources = {CLIENT_MODULE_ID: os.path.join(REPO_ROOT, CLIENT_MODULE_ID),
               DEMO_ID: os.path.join(REPO_ROOT, DEMO_ID), DEMO_DRIVE_ID: DEMO_DRIVE_DIR}
    for addon_id, source in sources.items():
        shutil.copytree(source, os.path.join(addons, addon_id),
                        ignore=shutil.ignore_patterns("__pycache__"))
    enable_addons(home, list(sources))
