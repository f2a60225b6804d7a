"""The file dialogs, shown for real and answered with the keyboard: what the page gets back, and
what it may reach afterwards through the bridge's file methods.

The dialogs are GTK's own (no desktop portal runs here). GSettings is pointed at a key file that
makes every dialog without a start folder open in the shell's working folder instead of the
recent files, so that the keyboard can select files in a known listing.
"""

import json
import re
import subprocess
import time
import unittest
from pathlib import Path

from harness import Session

NOT_ALLOWED = "not_allowed: the app can reach only files you opened or saved, or folders you chose"
STEP = 0.5  # time for the dialog to take in a key before the next one
SELECTED = bytes((0x35, 0x84, 0xE4))  # the Adwaita theme's background of selected rows


class Dialog:
    """A native dialog on the Xvfb display, found by its title."""

    def __init__(self, session, title, timeout=120, listing=False):
        self.s = session
        pattern = "^" + re.escape(title) + "$"
        self.wid = session.wait_for(
            lambda: session.xdotool("search", "--onlyvisible", "--name", pattern, check=False).split(),
            timeout, f"the dialog {title!r}")[0]
        session.xdotool("windowfocus", "--sync", self.wid)
        # The listing of the folder fills in after the window maps; keys that come before it may
        # find the dialog still setting up its folder. A listing with a selected row shows when it
        # is there; an empty one shows nothing to wait for.
        if listing:
            session.wait_for(self.row_selected, timeout, f"the listing of {title!r}")
        time.sleep(STEP if listing else 2 * STEP)

    def row_selected(self):
        """Whether the dialog shows a selected row in its file list: a stripe of the theme's
        selection colour across the right edge of the list (the places on the left have their own)."""
        width, height = self.s.window_geometry(self.wid)[2:]
        shot = subprocess.run(["import", "-window", self.wid, "-depth", "8", "rgb:-"], env=self.s.env(),
                              capture_output=True, timeout=60).stdout
        if len(shot) < width * height * 3:
            return False
        x = width - 30
        return any(shot[(y * width + x) * 3:(y * width + x) * 3 + 3] == SELECTED for y in range(60, height - 60))

    def key(self, *keys):
        # Each key goes with the focus set on the dialog again, in one xdotool command: a shell
        # window that takes the focus back while the dialog settles would get the keys otherwise.
        for key in keys:
            self.s.xdotool("windowfocus", "--sync", self.wid, "key", key)
            time.sleep(STEP)

    def location(self, path):
        """Types `path` into the dialog's location field and confirms it."""
        # The field may open holding text of its own (its folder, a "/"): the typed path replaces it.
        self.key("ctrl+l", "ctrl+a")
        self.s.xdotool("windowfocus", "--sync", self.wid, "type", "--delay", "20", str(path))
        time.sleep(STEP)
        # The field completes a folder's only entry inline, as selected text after the cursor;
        # Delete drops that suggestion and leaves the typed path alone.
        self.key("Delete", "Return")

    def transient_for(self):
        out = subprocess.run(["xprop", "-id", self.wid, "WM_TRANSIENT_FOR", "_NET_WM_STATE"], env=self.s.env(),
                             capture_output=True, text=True, timeout=30).stdout
        parent = re.search(r"WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)", out)
        return (int(parent.group(1), 16) if parent else None), "_NET_WM_STATE_MODAL" in out


class DialogsTest(unittest.TestCase):
    def start(self, s, call, opts, checks=(), cwd=None, grants=None):
        """Starts the probe page, which opens the dialog at once."""
        if grants is not None:
            s.data_dir.mkdir(parents=True, exist_ok=True)
            (s.data_dir / "grants.json").write_text(json.dumps(grants))
        settings = s.xdg["config"] / "glib-2.0" / "settings"
        settings.mkdir(parents=True, exist_ok=True)
        (settings / "keyfile").write_text("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        config = {"call": call, "opts": opts, "checks": [[method, str(path)] for method, path in checks]}
        shell = s.start_shell(root=s.web_root("dialogs", config=config), cwd=str(cwd or s.tmp),
                              extra_env={"GSETTINGS_BACKEND": "keyfile"})
        s.collector.wait("opening")
        return shell

    def outcome(self, s):
        return s.collector.wait("reply"), s.collector.wait("checks")

    def folder(self, s, name, files):
        folder = s.tmp / name
        folder.mkdir()
        for file_name, text in files.items():
            (folder / file_name).write_text(text)
        return folder

    def stored_grants(self, s):
        path = s.data_dir / "grants.json"
        return json.loads(path.read_text()) if path.exists() else None

    def test_open_one_file_replies_a_list_of_one_and_grants_only_that_file(self):
        with Session() as s:
            notes = self.folder(s, "notes", {"a.txt": "alpha", "b.txt": "beta"})
            shell = self.start(s, "openDialog", {}, cwd=notes, checks=[
                ("readFile", notes / "a.txt"), ("stat", notes / "a.txt"),
                ("readFile", notes / "b.txt"), ("listDir", notes)])
            dialog = Dialog(s, "Open File", listing=True)
            parent, modal = dialog.transient_for()
            self.assertTrue(modal, "the dialog is modal")
            self.assertIn(str(parent), s.window_ids(shell.pid), "the dialog belongs to the calling window")
            # Chosen in the list, as a person with a keyboard would, rather than typed: a busy
            # dialog has been seen to put a "/" of its own before a typed path.
            dialog.key("Home", "Return")  # a.txt, the first of the two
            reply, checks = self.outcome(s)
            self.assertEqual(reply, {"resolved": [str(notes / "a.txt")]})
            self.assertEqual(checks[0]["resolved"], {"text": "alpha"})
            self.assertEqual(checks[1]["resolved"]["size"], 5)
            for refused in checks[2:]:
                self.assertEqual((refused["code"], refused["message"]), ("not_allowed", NOT_ALLOWED), refused)
            self.assertEqual(self.stored_grants(s), {"files": [str(notes / "a.txt")], "dirs": []})

    def test_open_several_files_through_a_filter_replies_them_in_the_dialogs_order(self):
        with Session() as s:
            notes = self.folder(s, "notes", {"c.md": "gamma", "a.txt": "alpha", "b.TXT": "beta", "d.png": "png"})
            opts = {"multiple": True, "title": "Pick notes", "filters": [{"name": "Notes", "extensions": [".txt", "md"]}]}
            self.start(s, "openDialog", opts, cwd=notes, checks=[
                ("readFile", notes / "a.txt"), ("readFile", notes / "b.TXT"), ("readFile", notes / "c.md"),
                ("readFile", notes / "d.png")])
            dialog = Dialog(s, "Pick notes", listing=True)
            dialog.key("ctrl+a", "Return")
            reply, checks = self.outcome(s)
            # The filter hides d.png and lets b.TXT through whatever the case of its extension.
            self.assertEqual(reply, {"resolved": [str(notes / n) for n in ("a.txt", "b.TXT", "c.md")]})
            self.assertEqual([c.get("resolved") for c in checks[:3]],
                             [{"text": "alpha"}, {"text": "beta"}, {"text": "gamma"}])
            self.assertEqual(checks[3]["code"], "not_allowed")

    def test_opening_a_krsheets_file_grants_its_folder_too(self):
        with Session() as s:
            project = self.folder(s, "project", {"plan.krsheets": "{}", "data.csv": "1,2"})
            self.start(s, "openDialog", {}, cwd=project, checks=[
                ("listDir", project), ("readFile", project / "data.csv")])
            Dialog(s, "Open File", listing=True).key("End", "Return")  # plan.krsheets, after data.csv
            reply, checks = self.outcome(s)
            self.assertEqual(reply, {"resolved": [str(project / "plan.krsheets")]})
            self.assertEqual(checks[0]["resolved"], [{"name": "data.csv", "dir": False},
                                                     {"name": "plan.krsheets", "dir": False}])
            self.assertEqual(checks[1]["resolved"], {"text": "1,2"})
            self.assertEqual(self.stored_grants(s), {"files": [str(project / "plan.krsheets")], "dirs": [str(project)]},
                             "the folder's grant is kept for later starts")

    def test_save_in_a_granted_folder_starts_there_with_the_suggested_name(self):
        with Session() as s:
            docs = self.folder(s, "docs", {})
            elsewhere = self.folder(s, "elsewhere", {})
            target = docs / "new.txt"
            self.start(s, "saveDialog", {"defaultPath": str(target)}, cwd=elsewhere,
                       grants={"files": [], "dirs": [str(docs)]},
                       checks=[("readFile", target), ("stat", target)])
            # Accepting at once takes the suggested name in the start folder.
            Dialog(s, "Save File").key("Return")
            reply, checks = self.outcome(s)
            self.assertEqual(reply, {"resolved": str(target)})
            self.assertEqual(checks[0]["code"], "not_found", "the new file is granted but not written yet")
            self.assertEqual(checks[1]["resolved"], None)
            self.assertEqual(self.stored_grants(s), {"files": [str(target)], "dirs": [str(docs)]})

    def test_save_with_an_ungranted_default_path_suggests_only_the_name(self):
        with Session() as s:
            secret = self.folder(s, "secret", {"new.txt": "old"})
            elsewhere = self.folder(s, "elsewhere", {})
            self.start(s, "saveDialog", {"defaultPath": str(secret / "new.txt")}, cwd=elsewhere,
                       checks=[("readFile", elsewhere / "new.txt"), ("readFile", secret / "new.txt")])
            Dialog(s, "Save File").key("Return")
            reply, checks = self.outcome(s)
            # The dialog opened where GTK chose (the working folder), not in the folder the page named.
            self.assertEqual(reply, {"resolved": str(elsewhere / "new.txt")})
            self.assertEqual(checks[0]["code"], "not_found")
            self.assertEqual(checks[1]["code"], "not_allowed")

    def test_saving_over_an_existing_file_asks_first(self):
        with Session() as s:
            docs = self.folder(s, "docs", {"report.txt": "old report"})
            self.start(s, "saveDialog", {"defaultPath": str(docs / "report.txt"), "title": "Export"},
                       grants={"files": [], "dirs": [str(docs)]}, checks=[("readFile", docs / "report.txt")])
            dialog = Dialog(s, "Export")
            dialog.key("Return")
            time.sleep(1)
            self.assertEqual(s.collector.all("reply"), [], "the dialog waits for the confirmation")
            dialog.key("alt+r")  # "Replace"
            reply, checks = self.outcome(s)
            self.assertEqual(reply, {"resolved": str(docs / "report.txt")})
            self.assertEqual(checks[0]["resolved"], {"text": "old report"})

    def test_pick_a_folder_grants_everything_inside_it(self):
        with Session() as s:
            base = self.folder(s, "base", {"outside.txt": "no"})
            chosen = base / "chosen"
            chosen.mkdir()
            (chosen / "inner").mkdir()
            (chosen / "inner" / "deep.txt").write_text("deep")
            self.start(s, "openFolderDialog", {}, cwd=base, checks=[
                ("listDir", chosen), ("readFile", chosen / "inner" / "deep.txt"), ("readFile", base / "outside.txt")])
            Dialog(s, "Select Folder").location(chosen)
            reply, checks = self.outcome(s)
            self.assertEqual(reply, {"resolved": str(chosen)})
            self.assertEqual(checks[0]["resolved"], [{"name": "inner", "dir": True}])
            self.assertEqual(checks[1]["resolved"], {"text": "deep"})
            self.assertEqual(checks[2]["code"], "not_allowed")
            self.assertEqual(self.stored_grants(s), {"files": [], "dirs": [str(chosen)]})

    def test_picking_the_root_folder_replies_it_but_grants_nothing(self):
        with Session() as s:
            self.start(s, "openFolderDialog", {}, checks=[("listDir", "/")])
            Dialog(s, "Select Folder").location("/")
            reply, checks = self.outcome(s)
            self.assertEqual(reply, {"resolved": "/"})
            self.assertEqual(checks[0]["code"], "not_allowed")

    def test_a_cancelled_dialog_replies_null_and_grants_nothing(self):
        cases = [("openDialog", "Open File", {"multiple": True}), ("saveDialog", "Save File", {}),
                 ("openFolderDialog", "Select Folder", {})]
        for call, title, opts in cases:
            with self.subTest(call), Session() as s:
                notes = self.folder(s, "notes", {"a.txt": "alpha"})
                self.start(s, call, opts, cwd=notes, checks=[("readFile", notes / "a.txt"), ("listDir", notes)])
                Dialog(s, title).key("Escape")
                reply, checks = self.outcome(s)
                self.assertEqual(reply, {"resolved": None})
                self.assertEqual([c.get("code") for c in checks], ["not_allowed", "not_allowed"])
                self.assertIsNone(self.stored_grants(s), "grants.json is not written")

    def test_invalid_options_are_refused_before_any_dialog_opens(self):
        with Session() as s:
            shell = self.start(s, "openDialog", {"filters": [{"name": "Text"}]})
            reply = s.collector.wait("reply")
            self.assertEqual(reply["message"], "invalid args `opts` for command `kr_open_dialog`: "
                                               "missing field `extensions` in struct Filter")
            self.assertEqual(reply["code"], "error")
            time.sleep(1)
            titles = [s.window_title(w) for w in s.window_ids(shell.pid)]
            self.assertNotIn("Open File", titles)


if __name__ == "__main__":
    unittest.main()
