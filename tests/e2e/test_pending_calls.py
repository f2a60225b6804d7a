"""A page that goes away while its calls are pending loses them without harm to the shell."""

import unittest

from harness import Session
from test_dialogs import Dialog


class PendingCallsTest(unittest.TestCase):
    def test_reply_to_a_page_that_navigated_away_is_dropped(self):
        with Session() as s:
            shell = s.start_shell(root=s.web_root("basic", config={"mode": "navigate-while-pending"}))
            dialog = Dialog(s, "Open File")
            self.assertTrue(s.collector.wait("arrived").endswith("/after.html"))
            dialog.key("Escape")
            # The dialog goes once the shell has taken its answer, which has no page left to go to.
            s.wait_for(lambda: not s.xdotool("search", "--onlyvisible", "--name", "^Open File$", check=False),
                       10, "the dialog to close")
            s.collector.signal("answered")
            after = s.collector.wait("after")
            self.assertEqual(after["windowId"], "main")
            self.assertEqual(s.collector.all("stale-reply"), [], "the old page's promise is gone with it")
            self.assertIsNone(shell.proc.poll())

    def test_a_burst_of_calls_gets_every_answer_to_its_own_call(self):
        with Session() as s:
            shell = s.start_shell(root=s.web_root("basic", config={"mode": "burst", "calls": 20000, "padding": 2000}))
            burst = s.collector.wait("burst", timeout=120)
            self.assertEqual(burst, {"answered": 20000, "wrong": []})
            self.assertIsNone(shell.proc.poll())

    def test_answers_wait_for_a_page_that_is_too_busy_to_read_them(self):
        with Session() as s:
            folder = s.tmp / "listed"
            folder.mkdir()
            for i in range(300):
                (folder / f"entry-{i:03}.txt").write_text("")
            config = {"mode": "answers-while-busy", "calls": 100, "path": str(folder)}
            shell = s.start_shell(root=s.web_root("basic", config=config), args=[str(folder)])
            self.assertEqual(s.collector.wait("listings"), [300] * 100)
            self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
