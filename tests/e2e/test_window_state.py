"""The main window's saved state in .window-state.json."""

import json
import re
import unittest

from harness import Session

# The exact indented form, numbers aside.
FORMAT = re.compile(
    r'\A\{\n  "main": \{\n'
    r'    "width": (\d+),\n    "height": (\d+),\n'
    r'    "x": (-?\d+),\n    "y": (-?\d+),\n'
    r'    "prev_x": (-?\d+),\n    "prev_y": (-?\d+),\n'
    r'    "maximized": (true|false),\n    "visible": (true|false),\n'
    r'    "decorated": (true|false),\n    "fullscreen": (true|false)\n'
    r'  \}\n\}\Z')


def saved_state(session):
    text = (session.config_dir / ".window-state.json").read_text()
    match = FORMAT.match(text)
    if not match:
        raise AssertionError(f"unexpected .window-state.json:\n{text!r}")
    return json.loads(text)["main"]


def write_state(session, **fields):
    state = {"width": 1440, "height": 900, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
             "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    state.update(fields)
    session.config_dir.mkdir(parents=True, exist_ok=True)
    (session.config_dir / ".window-state.json").write_text(json.dumps({"main": state}))


class WindowStateTest(unittest.TestCase):
    def test_first_exit_writes_the_exact_format(self):
        with Session() as s:
            shell = s.start_shell(root=s.web_root("basic"))
            s.collector.wait("ready")
            s.main_window(shell)
            self.assertEqual(shell.terminate(), 0)
            state = saved_state(s)
            self.assertEqual((state["width"], state["height"]), (1440, 900))
            # With no saved entry the window is asked to start maximized.
            self.assertTrue(state["maximized"])
            self.assertEqual((state["visible"], state["decorated"], state["fullscreen"]), (True, True, False))

    def test_moves_of_a_window_that_is_not_maximized_are_saved(self):
        with Session() as s:
            write_state(s, width=1300, height=850, x=100, y=50)
            shell = s.start_shell(root=s.web_root("basic"))
            s.collector.wait("ready")
            wid = s.main_window(shell)
            s.wait_for(lambda: s.window_geometry(wid)[:2] == (100, 50), 120, "the restored position")
            s.xdotool("windowmove", "--sync", wid, "120", "80")
            s.wait_for(lambda: s.window_geometry(wid)[:2] == (120, 80), 120, "the move")
            self.assertEqual(shell.terminate(), 0)
            state = saved_state(s)
            self.assertEqual((state["width"], state["height"], state["x"], state["y"]), (1300, 850, 120, 80))
            self.assertEqual((state["prev_x"], state["prev_y"]), (100, 50))
            self.assertFalse(state["maximized"])

    def test_saved_state_is_restored_at_the_next_start(self):
        with Session() as s:
            write_state(s, width=1200, height=800, x=100, y=50)
            shell = s.start_shell(root=s.web_root("basic"))
            s.collector.wait("ready")
            wid = s.main_window(shell)
            s.wait_for(lambda: s.window_geometry(wid) == (100, 50, 1200, 800), 120, "the restored geometry")
            self.assertEqual(shell.terminate(), 0)
            state = saved_state(s)
            self.assertEqual((state["width"], state["height"], state["x"], state["y"]), (1200, 800, 100, 50))

    def test_damaged_file_is_replaced_by_a_whole_one(self):
        for text in ["{not json", "[]", '{"Main": {}}', '{"main": null}']:
            with self.subTest(text=text), Session() as s:
                s.config_dir.mkdir(parents=True)
                (s.config_dir / ".window-state.json").write_text(text)
                shell = s.start_shell(root=s.web_root("basic"))
                s.collector.wait("ready")
                self.assertEqual(s.window_geometry(s.main_window(shell))[2:], (1440, 900))
                self.assertEqual(shell.terminate(), 0)
                self.assertEqual(saved_state(s)["width"], 1440)


if __name__ == "__main__":
    unittest.main()
