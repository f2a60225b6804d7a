"""The install as a packager makes it: `cmake --install` into a staging folder (DESTDIR), what its
manifest names, and the app's own file type as the desktop's tools see it once installed."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import DUNMERE, IDENTIFIER

BUILD = Path(DUNMERE).resolve().parent
PREFIX = "/usr"
FILE_TYPE = "application/x-krsheets"


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True, timeout=600, **kw)


def setUpModule():
    global WORK, STAGE, MANIFEST
    WORK = Path(tempfile.mkdtemp(prefix="korrin-install-"))
    STAGE = WORK / "stage"
    # Everything the build installs is of CMake's default component; naming it gives this install a
    # manifest file of its own, so the update tests installing from the same build meanwhile never
    # write the one read here.
    run("cmake", "--install", BUILD, "--prefix", PREFIX, "--component", "Unspecified",
        env=dict(os.environ, DESTDIR=str(STAGE)))
    MANIFEST = (BUILD / "install_manifest_Unspecified.txt").read_text().splitlines()


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class InstallTest(unittest.TestCase):
    def test_removing_what_the_manifest_names_leaves_only_folders(self):
        root = WORK / "removed"
        shutil.copytree(STAGE, root, symlinks=True)
        program = f"{PREFIX}/bin/dunmere"
        current = f"{PREFIX}/lib/dunmere/current"
        self.assertIn(program, MANIFEST)
        self.assertIn(current, MANIFEST)
        for path in MANIFEST:
            self.assertTrue(path.startswith(PREFIX + "/"), f"{path} is named under the prefix, without DESTDIR")
            (root / path.lstrip("/")).unlink()  # a link goes, not what it leads to
        left = [str(p.relative_to(root)) for p in root.rglob("*") if p.is_symlink() or not p.is_dir()]
        self.assertEqual(left, [])

    def test_the_desktop_offers_the_app_for_files_of_its_type(self):
        share = WORK / "share"
        shutil.copytree(STAGE / PREFIX.lstrip("/") / "share", share, symlinks=True)
        # GLib leaves out a desktop file whose program is not on PATH.
        env = dict(os.environ, XDG_DATA_DIRS=f"{share}:/usr/share", XDG_DATA_HOME=str(WORK / "no-data"),
                   XDG_CONFIG_HOME=str(WORK / "no-config"), GIO_USE_VFS="local",
                   PATH=f"{STAGE / PREFIX.lstrip('/') / 'bin'}:{os.environ['PATH']}")
        for tool, folder in (("update-mime-database", "mime"), ("update-desktop-database", "applications")):
            out = run(tool, share / folder, env=env)
            self.assertEqual(out.stderr, "", tool)
        # A file named after the type, in any case, is of that type, and the app is the one offered.
        sheet = WORK / "plan.KrSheets"
        sheet.write_text("{}")
        info = run("gio", "info", "-a", "standard::content-type", sheet, env=env).stdout
        self.assertIn(f"standard::content-type: {FILE_TYPE}\n", info)
        handlers = run("gio", "mime", FILE_TYPE, env=env).stdout
        self.assertIn(f"Registered applications:\n\t{IDENTIFIER}.desktop\n", handlers)


if __name__ == "__main__":
    unittest.main()
