"""A page that goes away while its calls are pending loses them without harm to the shell."""

import time
import unittest

from harness import Session
from test_dialogs import Dialog


class PendingCallsTest(unittest.TestCase):
    def test_reply_to_a_page_that_navigated_away_is_dropped(self):
        with Session() as s:
            shell = s.start_shell(root=s.web_root("basic", config={"mode": "navigate-while-pending"}))
            dialog = Dialog(s, "Open File")
            time.sleep(2)  # the page has navigated by now
            dialog.key("Escape")
            time.sleep(1)
            s.collector.signal("answered")
            after = s.collector.wait("after")
            self.assertEqual(after["windowId"], "main")
            self.assertEqual(s.collector.all("stale-reply"), [], "the old page's promise is gone with it")
            self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
