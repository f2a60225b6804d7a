"""File commands from the page: exactly the granted paths, atomic writes, grants kept across starts."""

import os
import signal
import unittest

from harness import Session

NOT_ALLOWED = "not_allowed: the app can reach only files you opened or saved, or folders you chose"


class FileCommandsTest(unittest.TestCase):
    def test_granted_and_ungranted_paths(self):
        with Session() as s:
            files = s.tmp / "userfiles"
            (files / "dir" / "Sub").mkdir(parents=True)
            (files / "dir" / "b.txt").write_text("bee")
            (files / "dir" / "A.txt").write_text("ay")
            (files / "dir" / ".hidden").write_text("dot")
            (files / "notes.txt").write_text("hello notes")
            (files / "other.txt").write_text("secret")
            ops = [
                {"op": "readFile", "path": str(files / "notes.txt")},
                {"op": "readFile", "path": str(files / "notes.txt") + "/"},
                {"op": "readFile", "path": str(files / "other.txt")},
                {"op": "readFile", "path": "notes.txt"},
                {"op": "readFile", "path": str(files / "dir" / ".." / "other.txt")},
                {"op": "writeFile", "path": str(files / "notes.txt"), "text": "rewritten"},
                {"op": "readFile", "path": str(files / "notes.txt")},
                {"op": "writeFile", "path": str(files / "other.txt"), "text": "stolen"},
                {"op": "stat", "path": str(files / "notes.txt")},
                {"op": "stat", "path": str(files / "other.txt")},
                {"op": "listDir", "path": str(files / "dir")},
                {"op": "listDir", "path": str(files)},
                {"op": "readFile", "path": str(files / "dir" / "b.txt")},
                {"op": "stat", "path": str(files / "dir" / "b.txt")},
                {"op": "writeFile", "path": str(files / "dir" / "new.txt"), "text": "new"},
                {"op": "stat", "path": str(files / "dir")},
            ]
            args = [str(files / "notes.txt"), str(files / "dir")]
            s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=args)
            self.assertEqual(s.collector.wait("launch"), args)
            r = s.collector.wait("batch0")
            self.assertEqual({k: r[0]["value"][k] for k in ("isUint8Array", "length", "text")},
                             {"isUint8Array": True, "length": 11, "text": "hello notes"})
            self.assertEqual(r[1]["value"]["text"], "hello notes", "a trailing slash normalises to the grant")
            for i in (2, 3, 4, 7, 9, 11, 12, 13, 14):
                self.assertEqual(r[i], {"code": "not_allowed", "message": NOT_ALLOWED}, ops[i])
            self.assertEqual(r[5], {"value": None})
            self.assertEqual(r[6]["value"]["text"], "rewritten")
            self.assertEqual((files / "other.txt").read_text(), "secret")
            self.assertEqual(list(r[8]["value"]), ["size", "mtime"])
            self.assertEqual(r[8]["value"]["size"], 9)
            self.assertAlmostEqual(r[8]["value"]["mtime"] / 1000, os.stat(files / "notes.txt").st_mtime, delta=1)
            # The folder was named on the command line: it is granted as an exact path, so it can be
            # listed, folders first and then by name with its dot files, but nothing inside it can be
            # read, stated or written, and nothing of the other folder listed.
            self.assertEqual(r[10]["value"], [{"name": "Sub", "dir": True}, {"name": ".hidden", "dir": False},
                                              {"name": "A.txt", "dir": False}, {"name": "b.txt", "dir": False}])
            self.assertFalse((files / "dir" / "new.txt").exists())
            self.assertEqual(r[15], {"value": None}, "a folder has no size to state")
            self.assertEqual(sorted(p.name for p in files.iterdir()), ["dir", "notes.txt", "other.txt"],
                             "no temporary file is left behind")

    def test_bodies_and_answers_on_either_side_of_the_transport_limits_travel_whole(self):
        # Small byte bodies travel inside the call's packet, larger ones as a memory file; long
        # messages (a long path, a long listing) travel in a memory file of their own.
        def checksum(data):
            total = 0
            for b in data:
                total = (total * 31 + b) & 0xFFFFFFFF
            return total

        with Session() as s:
            folder = s.tmp / "sizes"
            (folder / "many").mkdir(parents=True)
            for i in range(1500):
                (folder / "many" / f"entry-{i:04}.txt").write_text("")
            sizes = [0, 1, 8192, 8193, 300_000]
            ops = []
            for n in sizes:
                ops += [{"op": "writeFile", "path": str(folder / f"{n}.bin"), "size": n},
                        {"op": "readFile", "path": str(folder / f"{n}.bin")}]
            ops += [{"op": "listDir", "path": str(folder / "many"), "count": True},
                    {"op": "writeFile", "path": str(folder / ("x" * 40_000)), "text": "long"}]
            # Paths named on the command line are granted exactly, so every file is made and named.
            args = [str(folder / "many")]
            for n in sizes:
                (folder / f"{n}.bin").write_bytes(b"old")
                args.append(str(folder / f"{n}.bin"))
            s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=args)
            s.collector.wait("launch")
            r = s.collector.wait("batch0")
            for k, n in enumerate(sizes):
                expected = bytes(i & 255 for i in range(n))
                self.assertEqual(r[2 * k], {"value": None}, n)
                self.assertEqual((folder / f"{n}.bin").read_bytes(), expected, n)
                self.assertEqual(r[2 * k + 1]["value"]["length"], n)
                self.assertEqual(r[2 * k + 1]["value"]["sum"], checksum(expected), n)
            self.assertEqual(r[-2], {"value": 1500})
            self.assertEqual(r[-1]["code"], "not_allowed")

    def test_large_reads_one_after_another_each_get_every_byte(self):
        # Large arrays are filled in slices, from several threads; sizes about the point where
        # that and the memory advice start, and two large files in a row, the first array dropped
        # just before the second is made. Each file repeats a block of a prime length, so that a
        # slice landing in the wrong place or not at all changes the checksum, which is worked
        # out here block by block.
        period = 4093
        sizes = [0, 8 * 2**20 - 1, 8 * 2**20, 8 * 2**20 + 1, 100 * 2**20 + 1, 100 * 2**20 + 1]

        def checksum(block, n):
            def fold(total, data):
                for b in data:
                    total = (total * 31 + b) & 0xFFFFFFFF
                return total
            step, scale = fold(0, block), pow(31, len(block), 2**32)
            total = 0
            for _ in range(n // len(block)):
                total = (total * scale + step) & 0xFFFFFFFF
            return fold(total, block[:n % len(block)])

        with Session() as s:
            folder = s.tmp / "large"
            folder.mkdir()
            files, expected = [], []
            for k, n in enumerate(sizes):
                block = os.urandom(period)
                path = folder / f"{k}.bin"
                with open(path, "wb") as f:
                    f.write(block * (n // period) + block[:n % period])
                files.append(str(path))
                expected.append(checksum(block, n))
            ops = [{"op": "readFile", "path": f} for f in files]
            s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=files)
            s.collector.wait("launch")
            r = s.collector.wait("batch0")
            for n, want, got in zip(sizes, expected, r):
                self.assertEqual((got["value"]["length"], got["value"]["sum"]), (n, want), n)

    def test_grants_are_kept_across_a_restart(self):
        with Session() as s:
            target = s.tmp / "kept.txt"
            target.write_text("kept")
            first = s.start_shell(root=s.web_root("files", name="first"), args=[str(target)])
            s.collector.wait("launch")
            self.assertEqual(first.terminate(), 0)
            grants = (s.data_dir / "grants.json").read_text()
            self.assertEqual(grants, '{"files":["%s"],"dirs":[]}' % target)
            ops = [{"op": "readFile", "path": str(target)}]
            s.start_shell(root=s.web_root("files", name="second", config={"batches": [{"ops": ops}]}))
            self.assertEqual(s.collector.wait("launch", count=2), [])
            self.assertEqual(s.collector.wait("batch0")[0]["value"]["text"], "kept")

    def test_a_store_with_odd_unknown_keys_keeps_its_grants_and_the_next_grant_keeps_them_too(self):
        # Keys the store does not know are skipped whatever they hold: a number beyond any double,
        # a lone surrogate, nesting far deeper than any record goes.
        with Session() as s:
            old, new = s.tmp / "old.txt", s.tmp / "new.txt"
            old.write_text("granted before")
            new.write_text("granted now")
            s.data_dir.mkdir(parents=True)
            deep = "[" * 100000 + "]" * 100000
            (s.data_dir / "grants.json").write_text(
                '{"big":1e400,"files":["%s"],"lone":"\\ud800","deep":%s,"dirs":[]}' % (old, deep))
            ops = [{"op": "readFile", "path": str(old)}, {"op": "readFile", "path": str(new)}]
            s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=[str(new)])
            self.assertEqual(s.collector.wait("launch"), [str(new)])
            r = s.collector.wait("batch0")
            self.assertEqual([x["value"]["text"] for x in r], ["granted before", "granted now"])
            self.assertEqual((s.data_dir / "grants.json").read_text(), '{"files":["%s","%s"],"dirs":[]}' % (new, old))

    def test_a_file_whose_length_differs_from_its_size_is_read_to_its_end(self):
        # Kernel files whose size says otherwise than what they hold: the same as a file that grew
        # (/proc: size 0) or shrank (/sys: size 4096) after the shell looked at its size. The page
        # gets exactly the bytes a read finds, never an array of the size's length or an error.
        files = [f for f in ("/proc/version", "/sys/devices/system/cpu/online") if os.path.isfile(f)]
        with Session() as s:
            ops = [{"op": "readFile", "path": f} for f in files]
            s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=files)
            s.collector.wait("launch")
            r = s.collector.wait("batch0")
            for f, result in zip(files, r):
                expected = open(f, "rb").read()
                self.assertNotEqual(os.stat(f).st_size, len(expected), f)
                self.assertEqual(result["value"]["length"], len(expected), f)
                self.assertEqual(result["value"]["text"], expected[:200].decode(), f)

    def test_a_write_killed_midway_leaves_the_old_or_the_new_file_whole(self):
        size = 96 * 1024 * 1024
        with Session() as s:
            target = s.tmp / "big.bin"
            target.write_bytes(b"\x01" * size)
            ops = [{"op": "writeFile", "path": str(target), "size": size, "fill": 2}] * 20
            shell = s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=[str(target)])
            s.collector.wait("launch")
            # Killed once a write is under way: its temporary file beside the target holds bytes.
            def writing():
                for p in s.tmp.glob(".big.bin.kr-*.tmp"):
                    try:
                        if p.stat().st_size > 0:
                            return True
                    except FileNotFoundError:  # renamed over the target meanwhile
                        pass
                return False
            s.wait_for(writing, 120, "a write under way")
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
            data = target.read_bytes()
            self.assertEqual(len(data), size)
            self.assertIn(data[:1], (b"\x01", b"\x02"))
            self.assertEqual(data.count(data[:1]), size, "the file is all old or all new")


if __name__ == "__main__":
    unittest.main()
