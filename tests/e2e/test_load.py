"""The shell under load, as a person's machine sees it: the usual descriptor limit of a desktop, a
burst of fetches of one asset, a page that asks for hundreds of dialogs. Figures go to stderr."""

import json
import os
import sys
import threading
import time
import unittest

from harness import Session
from test_dialogs import Dialog

MIB = 1024 * 1024


def status_field(pid, name):
    """A number from /proc/PID/status, such as VmRSS in KiB or Threads."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {name} for {pid}")


def parent_pid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def soft_file_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open-file limit")


class Sampler:
    """The highest value of `measure()`, sampled every 20 ms until stopped."""

    def __init__(self, measure):
        self.measure, self.peak = measure, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                self.peak = max(self.peak, self.measure())
            except (OSError, AssertionError):
                pass
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def settled(measure, timeout=30):
    """`measure()` once two samples half a second apart differ by less than 1 %: the value a
    process keeps once what it was doing has ended."""
    deadline = time.monotonic() + timeout
    last = measure()
    while True:
        time.sleep(0.5)
        now = measure()
        if abs(now - last) < last / 100 or time.monotonic() > deadline:
            return now
        last = now


def figure(text):
    print(f"\n  {text}", file=sys.stderr, flush=True)


class DescriptorsTest(unittest.TestCase):
    def test_two_thousand_reads_in_flight_under_a_limit_of_1024_all_succeed(self):
        with Session() as s:
            data = s.tmp / "data.bin"
            data.write_bytes(os.urandom(64 * 1024))
            root = s.web_root("load", config={"mode": "reads", "count": 2000, "size": 64 * 1024})
            shell = s.start_shell(root=root, args=[str(data)], descriptor_limit=(1024, 1024))
            peak = Sampler(lambda: open_files(shell.pid))
            result = s.collector.wait("reads", timeout=120)
            most = peak.stop()
            figure(f"2000 reads under 1024 descriptors: {result['ok']} ok, {result['failed']} failed, "
                   f"at most {most} descriptors open in the shell")
            self.assertEqual(result, {"ok": 2000, "failed": 0, "errors": []})
            self.assertLess(most, 1024)
            self.assertIsNone(shell.proc.poll())

    def test_the_soft_limit_is_raised_to_the_hard_one_at_start(self):
        with Session() as s:
            root = s.web_root("load", config={"mode": "reads", "count": 1, "size": 1})
            data = s.tmp / "one.bin"
            data.write_bytes(b"x")
            shell = s.start_shell(root=root, args=[str(data)], descriptor_limit=(1024, 4096))
            self.assertEqual(s.collector.wait("reads")["ok"], 1)
            self.assertEqual(soft_file_limit(shell.pid), 4096)
            # The web processes start from the shell's limit.
            children = [int(p) for p in os.listdir("/proc") if p.isdigit() and parent_pid(p) == shell.pid]
            self.assertTrue(children)
            for child in children:
                self.assertEqual(soft_file_limit(child), 4096)


class SchemeMemoryTest(unittest.TestCase):
    def test_memory_comes_back_after_a_thousand_fetches_of_a_one_mebibyte_asset(self):
        with Session() as s:
            root = s.web_root("load", config={"mode": "fetches", "count": 1000, "size": MIB})
            (root / "asset.bin").write_bytes(os.urandom(MIB))
            shell = s.start_shell(root=root)
            s.collector.wait("warm")
            before = settled(lambda: status_field(shell.pid, "VmRSS"))
            peak = Sampler(lambda: status_field(shell.pid, "VmRSS"))
            s.collector.signal("burst")
            # No budget for the whole burst, which a busy machine stretches: each hundred fetches
            # must come within two minutes of the last.
            for hundreds in range(1, 11):
                s.collector.wait("progress", timeout=120, count=hundreds)
            result = s.collector.wait("fetches", timeout=120)
            top = peak.stop()
            after = settled(lambda: status_field(shell.pid, "VmRSS"))
            # Freed memory may go back to the system in steps; give it the time a busy machine takes.
            deadline = time.monotonic() + 30
            while after > before * 1.10 and time.monotonic() < deadline:
                time.sleep(0.5)
                after = status_field(shell.pid, "VmRSS")
            figure(f"1000 x 1 MiB fetched: {result['ok']} ok; shell VmRSS before {before / 1024:.0f} MiB, "
                   f"peak {top / 1024:.0f} MiB, after {after / 1024:.0f} MiB ({after / before:.3f} of before)")
            self.assertEqual(result, {"ok": 1000, "failed": 0, "errors": []})
            self.assertLessEqual(after, before * 1.10)
            # Nothing of the burst is left open.
            self.assertLess(open_files(shell.pid), 200)


    def test_a_page_that_leaves_while_its_files_stream_leaves_the_shell_answering(self):
        with Session() as s:
            root = s.web_root("load", config={"mode": "leave"})
            (root / "asset.bin").write_bytes(os.urandom(32 * MIB))
            shell = s.start_shell(root=root)
            self.assertEqual(s.collector.wait("after"), 32 * MIB)
            # The answers cut short close their files as their threads notice the page has gone.
            s.wait_for(lambda: open_files(shell.pid) < 200, 60, "the answers cut short to close their files")
            self.assertIsNone(shell.proc.poll())


class DialogFloodTest(unittest.TestCase):
    def test_a_page_asking_for_500_dialogs_gets_them_one_at_a_time_and_reads_still_answer(self):
        with Session() as s:
            settings = s.xdg["config"] / "glib-2.0" / "settings"
            settings.mkdir(parents=True, exist_ok=True)
            (settings / "keyfile").write_text("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
            notes = s.tmp / "notes.txt"
            notes.write_text("still answering")
            root = s.web_root("load", config={"mode": "dialogs", "count": 500})
            shell = s.start_shell(root=root, args=[str(notes)], extra_env={"GSETTINGS_BACKEND": "keyfile"})
            read = s.collector.wait("read")
            figure(f"readFile while 500 dialogs are asked for: {read['ms']:.0f} ms; "
                   f"shell threads {status_field(shell.pid, 'Threads')}")
            self.assertEqual(read["text"], "still answering")
            self.assertLess(read["ms"], 3000)
            self.assertLess(status_field(shell.pid, "Threads"), 100, "no thread waits for a dialog")

            def floods():
                return s.xdotool("search", "--onlyvisible", "--name", "^Flood$", check=False).split()

            dialog = Dialog(s, "Flood")
            self.assertEqual(len(floods()), 1, "one dialog on screen at a time")
            dialog.key("Escape")
            self.assertEqual(s.collector.wait("reply"), {"i": 0, "v": None})
            second = Dialog(s, "Flood")
            self.assertNotEqual(second.wid, dialog.wid, "the next dialog comes once the first is answered")
            self.assertEqual(len(floods()), 1)
            second.key("Escape")
            self.assertEqual(s.collector.wait("reply", count=2), {"i": 1, "v": None})


class OwnFileDownloadTest(unittest.TestCase):
    def start(self, s, href, target):
        settings = s.xdg["config"] / "glib-2.0" / "settings"
        settings.mkdir(parents=True, exist_ok=True)
        (settings / "keyfile").write_text("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        home = s.tmp / "home"
        home.mkdir(exist_ok=True)
        root = s.web_root("load", shell_json={}, config={"mode": "download", "href": href, "target": str(target)})
        (root / "reports").mkdir()
        (root / "reports" / "report.pdf").write_bytes(bytes(range(256)) * 64)
        (root.parent / "secret.txt").write_text("outside the web root")
        shell = s.start_shell(root=root, extra_env={"GSETTINGS_BACKEND": "keyfile", "HOME": str(home)})
        s.collector.wait("clicked")
        return shell, home

    def test_an_own_file_is_saved_through_the_save_dialog_with_its_name_and_granted(self):
        with Session() as s:
            target = s.tmp / "home" / "report.pdf"
            shell, home = self.start(s, "reports/report.pdf", target)
            dialog = Dialog(s, "Save")
            # Accepting at once takes the suggested name in the proposed folder, the home folder here.
            dialog.key("Return")
            got = s.collector.wait("read")
            self.assertEqual(bytes(got), bytes(range(256)) * 64)
            self.assertEqual(target.read_bytes(), bytes(range(256)) * 64)
            grants = json.loads((s.data_dir / "grants.json").read_text())
            self.assertEqual(grants["files"], [str(target)])
            self.assertEqual([p.name for p in home.iterdir()], ["report.pdf"], "no temporary file is left")
            self.assertIsNone(shell.proc.poll())

    def test_a_path_the_scheme_refuses_cannot_be_saved(self):
        for href in ("..%2Fsecret.txt", "reports/%2e%2e/%2e%2e/secret.txt", "reports/missing.pdf"):
            with self.subTest(href), Session() as s:
                target = s.tmp / "home" / "secret.txt"
                shell, home = self.start(s, href, target)
                time.sleep(4)
                titles = s.xdotool("search", "--onlyvisible", "--name", "^Save$", check=False).split()
                self.assertEqual(titles, [], "no dialog offers to save it")
                self.assertEqual(list(home.iterdir()), [])
                self.assertFalse((s.data_dir / "grants.json").exists())
                self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
