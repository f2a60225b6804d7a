"""Start-up of the real shell: the web root, shell.json, the window title and the flags script."""

import json
import unittest

from harness import Session

# Values that a key the shell does not know may hold, which it cannot take itself.
ODD = {"big": "1e400", "lone": '"\\ud800"', "deep": "[" * 129 + "]" * 129, "deeper": "[" * 100000 + "]" * 100000}


def with_odd_keys(known, **texts):
    """A JSON object text of the `known` members, the members given as JSON `texts`, and every odd
    value under a key of its own."""
    members = [f"{json.dumps(k)}:{json.dumps(v)}" for k, v in known.items()]
    members += [f"{json.dumps(k)}:{v}" for k, v in {**texts, **ODD}.items()]
    return "{" + ",".join(members) + "}"


class StartupTest(unittest.TestCase):
    def test_title_and_flags_follow_shell_json(self):
        # (shell.json text or None for no file, window title, flags the page sees)
        cases = [
            (None, "Dunmere", {"account": True, "suite": False}),
            ('{"name": "Probe App", "suite": true, "account": false}', "Probe App", {"account": False, "suite": True}),
            ('["app-id", "From Array"]', "From Array", {"account": True, "suite": False}),
            ('{"name": ""}', "Dunmere", {"account": True, "suite": False}),
            ('\ufeff{"name": "With BOM"}', "Dunmere", {"account": True, "suite": False}),
            ('{"name": "Twice", "name": "Twice"}', "Dunmere", {"account": True, "suite": False}),
            ('{"name": "Trailing"} x', "Dunmere", {"account": True, "suite": False}),
            ('{"name": "Extra", "unknown": {"a": 1, "a": 2}, "account": null}', "Extra", {"account": True, "suite": False}),
            (with_odd_keys({"name": "Odd Keys", "account": False}), "Odd Keys", {"account": False, "suite": False}),
            ('{"name": "Broken Extra", "extra": [1,], "account": false}', "Dunmere", {"account": True, "suite": False}),
        ]
        for text, title, flags in cases:
            with self.subTest(shell_json=text), Session() as s:
                root = s.web_root("basic", shell_json_text=text)
                shell = s.start_shell(root=root)
                ready = s.collector.wait("ready")
                self.assertEqual(ready["href"], "korrin://localhost/index.html")
                self.assertTrue(ready["secure"], "the app's pages are a secure context")
                self.assertEqual(ready["flags"], flags)
                self.assertTrue(ready["flagsFrozen"])
                wid = s.main_window(shell)
                self.assertEqual(s.window_title(wid), title)
                self.assertEqual(shell.terminate(), 0)

    def test_update_settings_skip_unknown_keys_whatever_they_hold(self):
        # The feed's section in shell.json and the person's choice in updates.json both keep what
        # they know beside keys they do not: the feed stays available and the choice counts.
        with Session() as s:
            updates = {"endpoint": "https://127.0.0.1:9/feed.json", "pubkey": "RWQkey", "auto": True}
            root = s.web_root("updates", shell_json_text=with_odd_keys({"app": "updates-probe"},
                                                                      updates=with_odd_keys(updates)))
            s.data_dir.mkdir(parents=True)
            (s.data_dir / "updates.json").write_text(with_odd_keys({"auto": False}))
            shell = s.start_shell(root=root)
            self.assertEqual(s.collector.wait("ready")["status"], {"available": True, "auto": False})
            self.assertEqual(shell.terminate(), 0)

    def test_main_window_inner_size(self):
        with Session() as s:
            shell = s.start_shell(root=s.web_root("basic"))
            s.collector.wait("ready")
            _, _, width, height = s.window_geometry(s.main_window(shell))
            # No window manager runs under Xvfb, so the maximize request changes nothing here.
            self.assertEqual((width, height), (1440, 900))

    def test_missing_web_root_still_opens_the_window(self):
        with Session() as s:
            shell = s.start_shell(root=s.tmp / "does-not-exist")
            wid = s.main_window(shell)
            self.assertEqual(s.window_title(wid), "Dunmere")
            self.assertEqual(shell.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
