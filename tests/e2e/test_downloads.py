"""Downloads ask where to save them, through the real save dialog, and grant what was chosen."""

import json
import time
import unittest

from harness import Session
from test_dialogs import Dialog


class DownloadsTest(unittest.TestCase):
    def start(self, s, target):
        settings = s.xdg["config"] / "glib-2.0" / "settings"
        settings.mkdir(parents=True, exist_ok=True)
        (settings / "keyfile").write_text("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        s.start_shell(root=s.web_root("downloads", config={"target": str(target)}),
                      extra_env={"GSETTINGS_BACKEND": "keyfile"})
        s.collector.wait("started")
        return Dialog(s, "Save")

    def test_saved_download_is_granted_and_readable(self):
        with Session() as s:
            target = s.tmp / "saved" / "report copy.txt"
            target.parent.mkdir()
            dialog = self.start(s, target)
            # The name field has the focus, holding the suggested name; a whole path typed there
            # saves in that folder.
            dialog.key("ctrl+a")
            s.xdotool("type", "--delay", "20", str(target))
            time.sleep(0.5)
            dialog.key("Return")
            self.assertEqual(s.collector.wait("read"), "downloaded bytes\n")
            self.assertEqual(target.read_text(), "downloaded bytes\n")
            grants = json.loads((s.data_dir / "grants.json").read_text())
            self.assertEqual(grants["files"], [str(target)])

    def test_cancelled_download_saves_and_grants_nothing(self):
        with Session() as s:
            target = s.tmp / "never.txt"
            dialog = self.start(s, target)
            dialog.key("Escape")
            time.sleep(3)
            self.assertFalse(target.exists())
            self.assertFalse((s.data_dir / "grants.json").exists())
            self.assertEqual(s.collector.all("read"), [])


if __name__ == "__main__":
    unittest.main()
