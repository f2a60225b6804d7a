"""Launch files: paths on the command line and from second starts reach the main page, once."""

import os
import unittest

from harness import Session


class LaunchFilesTest(unittest.TestCase):
    def test_command_line_paths_reach_launch_files_once(self):
        with Session() as s:
            cwd = s.tmp / "cwd"
            (cwd / "sub").mkdir(parents=True)
            (cwd / "a.txt").write_text("a")
            folder = cwd / "sub"
            args = ["--verbose", "a.txt", str(s.tmp / "missing.txt"), str(folder), ""]
            s.start_shell(root=s.web_root("launch"), args=args, cwd=str(cwd))
            s.collector.wait("ready")
            s.collector.signal("ask")
            self.assertEqual(s.collector.wait("launch"), [f"{cwd}/a.txt", str(folder), f"{cwd}/"])
            self.assertEqual(s.collector.wait("launch-again"), [])
            self.assertEqual(s.collector.all("opened"), [])

    def test_second_starts_queue_before_the_page_asks_and_go_to_the_listener_after(self):
        with Session() as s:
            first = s.start_shell(root=s.web_root("launch"))
            s.collector.wait("ready")
            folders = {}
            for name in ("b", "c", "d"):
                folders[name] = s.tmp / f"cwd-{name}"
                folders[name].mkdir()
                (folders[name] / f"{name}.txt").write_text(name)

            def second_start(name):
                start = s.start_shell(root=s.tmp / "unused", args=[f"{name}.txt", "-x"], cwd=str(folders[name]))
                self.assertEqual(start.wait(timeout=20), 0)

            second_start("b")
            second_start("c")
            s.collector.signal("ask")
            self.assertEqual(s.collector.wait("launch"),
                             [f"{folders['b']}/b.txt", f"{folders['c']}/c.txt"])
            self.assertEqual(s.collector.wait("launch-again"), [])
            second_start("d")
            self.assertEqual(s.collector.wait("opened"), [f"{folders['d']}/d.txt"])
            self.assertEqual(len(s.collector.all("opened")), 1)
            self.assertIsNone(first.proc.poll())


if __name__ == "__main__":
    unittest.main()
