"""Launch files: paths on the command line and from second starts reach the main page, once."""

import json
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
                self.assertEqual(start.wait(timeout=120), 0)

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


    def test_thousands_of_paths_arrive_in_one_piece_and_are_granted_as_one_batch(self):
        with Session() as s:
            folder = s.tmp / "many"
            folder.mkdir()
            first_paths, second_paths = [], []
            for i in range(10_000):
                path = folder / f"doc-{i:05}.txt"
                path.write_text("")
                (first_paths if i < 3000 else second_paths).append(str(path))
            second_paths = first_paths[:100] + second_paths + first_paths[:5]  # repeats too
            sheet = s.tmp / "sheets" / "plan.krsheets"
            sheet.parent.mkdir()
            sheet.write_text("{}")
            second_paths.append(str(sheet))
            first = s.start_shell(root=s.web_root("launch"), args=first_paths)
            s.collector.wait("ready")
            s.collector.signal("ask")
            self.assertEqual(s.collector.wait("launch"), first_paths)
            start = s.start_shell(root=s.tmp / "unused", args=second_paths)
            self.assertEqual(start.wait(timeout=60), 0)
            self.assertEqual(s.collector.wait("opened"), second_paths)
            self.assertEqual(len(s.collector.all("opened")), 1, "one delivery for the whole start")
            grants = json.loads((s.data_dir / "grants.json").read_text())
            # As if granted one by one: the newest first, each once, the oldest cut at 1000.
            newest_first = list(dict.fromkeys(reversed(second_paths)))
            self.assertEqual(grants, {"files": newest_first[:1000], "dirs": [str(sheet.parent)]})
            self.assertIsNone(first.proc.poll())


if __name__ == "__main__":
    unittest.main()
