"""Single instance over the session bus."""

import os
import time
import unittest

from harness import Session


class SingleInstanceTest(unittest.TestCase):
    def test_second_start_hands_over_and_exits_before_reading_any_file(self):
        with Session() as s:
            first = s.start_shell(root=s.web_root("basic"))
            s.collector.wait("ready")
            first_windows = s.window_ids(first.pid)
            # Files that would block a reader forever: the second start must not open them.
            trap_root = s.tmp / "trap" / "app"
            trap_root.mkdir(parents=True)
            os.mkfifo(trap_root.parent / "shell.json")
            os.mkfifo(trap_root / "index.html")
            trap_config = s.tmp / "trap-config"
            (trap_config / "app.korrin.dunmere").mkdir(parents=True)
            os.mkfifo(trap_config / "app.korrin.dunmere" / ".window-state.json")
            second = s.start_shell(root=trap_root, args=["--flag", "some/file.txt"], cwd=str(s.tmp),
                                   extra_env={"XDG_CONFIG_HOME": str(trap_config)})
            self.assertEqual(second.wait(timeout=120), 0)
            self.assertEqual(s.window_ids(second.pid), [])
            self.assertIsNone(first.proc.poll(), "the first shell keeps running")
            self.assertEqual(s.window_ids(first.pid), first_windows)
            self.assertEqual(first.terminate(), 0)

    def test_without_a_session_bus_each_start_runs_on_its_own(self):
        with Session(with_bus=False) as s:
            a = s.start_shell(root=s.web_root("basic", name="a"))
            s.collector.wait("ready", count=1)
            b = s.start_shell(root=s.web_root("basic", name="b"))
            s.collector.wait("ready", count=2)
            time.sleep(0.5)
            self.assertIsNone(a.proc.poll())
            self.assertIsNone(b.proc.poll())
            self.assertTrue(s.window_ids(a.pid))
            self.assertTrue(s.window_ids(b.pid))
            self.assertEqual(a.terminate(), 0)
            self.assertEqual(b.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
