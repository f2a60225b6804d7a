"""writeFile keeps what the person had (permission bits, owner, the link they granted, long
names), and a shell killed in the middle of its writes leaves temporary files that the next write,
or the next start for the shell's own files, removes, while files the shell did not name stay."""

import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest

from folder_watch import FolderWatch
from harness import Session

BIG = 64 * 1024 * 1024


def temp_files(folder, name):
    """The temporary files that writes of `name` in `folder` leave: ".NAME.kr-PID-NANOS.tmp"."""
    pattern = re.compile(r"\." + re.escape(name) + r"\.kr-\d+-\d+(-\d+)?\.tmp")
    return sorted(n for n in os.listdir(folder) if pattern.fullmatch(n))


def grants_valid(path):
    try:
        value = json.loads(path.read_text())
    except ValueError:
        return False
    return isinstance(value, dict) and isinstance(value.get("files"), list) and isinstance(value.get("dirs"), list)


def kill_when(shell, folder, predicate, timeout=120, missed=lambda: False):
    """Kills the shell and its web processes the moment `predicate` holds, which it checks each
    time an entry appears in `folder`; whether the kill landed while it held, which `predicate`
    tells once more after it (a write that ended between the look and the kill does not count).
    The deadline only bounds a shell that never gets there, so it is generous for a busy machine;
    `missed` tells early that the moment has passed without being seen."""
    deadline = time.monotonic() + timeout
    with FolderWatch([folder]) as watch, Urgent():
        while time.monotonic() < deadline:
            if predicate():
                break
            if missed():
                shell.kill()
                return False
            watch.wait(min(0.5, max(0.0, deadline - time.monotonic())))
        else:
            shell.kill()
            return False
        os.killpg(shell.pid, signal.SIGKILL)
    shell.wait()
    return bool(predicate())


class Urgent:
    """This thread ahead of the machine's other work while it watches for the moment to kill: a
    small rewrite lasts milliseconds, which a busy machine's scheduling can let pass before the
    watcher wakes. The shell, started before, keeps its own priority. Where raising the priority
    is not allowed, the watcher runs as it is."""

    def __enter__(self):
        self.thread = threading.get_native_id()
        self.before = os.getpriority(os.PRIO_PROCESS, self.thread)
        try:
            os.setpriority(os.PRIO_PROCESS, self.thread, -15)
        except OSError:
            pass
        return self

    def __exit__(self, *exc):
        try:
            os.setpriority(os.PRIO_PROCESS, self.thread, self.before)
        except OSError:
            pass


class KeepsWhatThePersonHadTest(unittest.TestCase):
    def test_a_write_keeps_mode_owner_granted_links_and_long_names(self):
        with Session() as s:
            work = s.tmp / "work"
            work.mkdir()
            (work / "plan.krsheets").write_text("{}")
            files = {"private.txt": 0o600, "readonly.txt": 0o444, "shared.txt": 0o640}
            for name, mode in files.items():
                (work / name).write_text("old")
                os.chmod(work / name, mode)
            as_root = os.geteuid() == 0
            if as_root:
                (work / "theirs.txt").write_text("old")
                os.chown(work / "theirs.txt", 65534, 65534)
                os.chmod(work / "theirs.txt", 0o640)
            long_name = "n" * 240
            (work / long_name).write_text("old")
            # The person opened a link to a file that lies elsewhere: the write goes to that file.
            (s.tmp / "real").mkdir()
            real = s.tmp / "real" / "notes.txt"
            real.write_text("old")
            os.chmod(real, 0o600)
            link = s.tmp / "notes-link.txt"
            os.symlink(real, link)
            targets = [*(work / n for n in files), work / long_name, link] + ([work / "theirs.txt"] if as_root else [])
            ops = [{"op": "writeFile", "path": str(t), "text": "new"} for t in targets]
            args = [str(work / "plan.krsheets"), str(link)]
            s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=args)
            s.collector.wait("launch")
            r = s.collector.wait("batch0")
            self.assertEqual(r, [{"value": None}] * len(targets))
            for name, mode in files.items():
                self.assertEqual((work / name).read_text(), "new", name)
                self.assertEqual(os.stat(work / name).st_mode & 0o7777, mode, name)
            self.assertEqual((work / long_name).read_text(), "new")
            self.assertTrue(link.is_symlink())
            self.assertEqual(real.read_text(), "new")
            self.assertEqual(os.stat(real).st_mode & 0o7777, 0o600)
            self.assertEqual(os.listdir(s.tmp / "real"), ["notes.txt"])
            if as_root:
                st = os.stat(work / "theirs.txt")
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (65534, 65534, 0o640))
            expected = sorted(["plan.krsheets", long_name, *files] + (["theirs.txt"] if as_root else []))
            self.assertEqual(sorted(os.listdir(work)), expected, "no temporary file is left")


class LeftoversTest(unittest.TestCase):
    def test_kills_during_big_writes_leave_leftovers_that_the_next_write_removes(self):
        with Session() as s:
            target = s.tmp / "big.bin"
            target.write_bytes(b"\x01" * BIG)
            # Not the shell's: a backup of the person's, and a name of a process that runs.
            (s.tmp / ".big.bin.kr-backup.tmp").write_text("mine")
            alive = subprocess.Popen(["sleep", "600"])
            running = s.tmp / f".big.bin.kr-{alive.pid}-1.tmp"
            running.write_text("in progress")
            try:
                ops = [{"op": "writeFile", "path": str(target), "size": BIG, "fill": 2}] * 40
                root = s.web_root("files", config={"batches": [{"ops": ops}]})
                kills = 0
                attempts = 0
                made = set()  # every temporary file a killed write left
                while kills < 20 and attempts < 60:
                    attempts += 1
                    before = set(temp_files(s.tmp, "big.bin"))
                    shell = s.start_shell(root=root, args=[str(target)])
                    kills += kill_when(shell, s.tmp, lambda: set(temp_files(s.tmp, "big.bin")) - before)
                    made |= set(temp_files(s.tmp, "big.bin")) - before
                self.assertEqual(kills, 20, f"20 kills landed in a write within {attempts} starts")
                self.assertEqual(len(made), 20, "every kill left its write's temporary file")
                left = [n for n in temp_files(s.tmp, "big.bin") if n != running.name]
                print(f"\n{kills} kills during 64 MiB writes ({attempts} starts): {len(made)} temporary files made, "
                      f"{len(left)} left")
                # Each start's first write removed what the kill before it left.
                self.assertEqual(len(left), 1)
                data = target.read_bytes()
                self.assertEqual(len(data), BIG)
                self.assertEqual(data.count(data[:1]), BIG, "the target is all old or all new")

                ops = [{"op": "writeFile", "path": str(target), "text": "small"}]
                s.start_shell(root=s.web_root("files", name="after", config={"batches": [{"ops": ops}]}),
                              args=[str(target)])
                self.assertEqual(s.collector.wait("batch0", count=1), [{"value": None}])
                self.assertEqual(temp_files(s.tmp, "big.bin"), [running.name])
                self.assertEqual(target.read_text(), "small")
                self.assertEqual((s.tmp / ".big.bin.kr-backup.tmp").read_text(), "mine")
                self.assertEqual(running.read_text(), "in progress")
            finally:
                alive.kill()
                alive.wait()

    def test_kills_during_grants_rewrites_leave_leftovers_that_a_start_removes(self):
        with Session() as s:
            # Each start grants these paths, in one rewrite of grants.json. They lie deep, so that
            # the store is a few MiB and its rewrite lasts long enough to be caught.
            many = s.tmp.joinpath(*[f"{i:02}" + "g" * 240 for i in range(13)])
            many.mkdir(parents=True)
            names = [f"{i:04}.txt" for i in range(1000)]
            for name in names:
                (many / name).write_text("")
            root = s.web_root("files")
            kills = 0
            attempts = 0
            made = set()
            killed_last = False
            while kills < 20 and attempts < 60:
                attempts += 1
                before = set(temp_files(s.data_dir, "grants.json")) if s.data_dir.exists() else set()
                store = s.data_dir / "grants.json"
                stored = store.stat().st_ino if store.exists() else None
                shell = s.start_shell(root=root, args=names, cwd=str(many))
                # A rewrite renames a new file into place, so a new inode means this start's
                # rewrite is over and was not caught.
                killed_last = kill_when(shell, s.data_dir, lambda: s.data_dir.exists() and
                                        set(temp_files(s.data_dir, "grants.json")) - before,
                                        missed=lambda: store.exists() and store.stat().st_ino != stored)
                kills += killed_last
                if s.data_dir.exists():
                    made |= set(temp_files(s.data_dir, "grants.json")) - before
            left = temp_files(s.data_dir, "grants.json")
            print(f"\n{kills} kills during grants.json rewrites ({attempts} starts): "
                  f"{len(made)} temporary files made, {len(left)} left")
            self.assertGreaterEqual(kills, 10)
            self.assertEqual(len(made), kills)
            # Each start removed what the kill before it left: only the last kill's file is there,
            # and none when the last start was not killed in its rewrite.
            self.assertEqual(len(left), 1 if killed_last else 0, "each start removed what the kill before it left")
            store = s.data_dir / "grants.json"
            self.assertTrue(not store.exists() or grants_valid(store), "grants.json is missing or whole")
            (s.data_dir / ".grants.json.kr-backup.tmp").write_text("mine")

            reports = len(s.collector.all("launch"))
            shell = s.start_shell(root=root)
            s.collector.wait("launch", count=reports + 1)
            self.assertEqual(temp_files(s.data_dir, "grants.json"), [], "the start removed the leftover")
            self.assertEqual((s.data_dir / ".grants.json.kr-backup.tmp").read_text(), "mine")
            self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
