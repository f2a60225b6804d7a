"""What the shell says in its log, under the shell's own log domain: what it cannot do for the
person (warnings, always written), and, with G_MESSAGES_DEBUG=korrin, what it chose at start and
what the app's pages wrote to their console."""

import os
import shutil
import unittest
from pathlib import Path

from harness import DUNMERE, Session

DEBUG = {"G_MESSAGES_DEBUG": "korrin"}


def lines_with(log, text):
    return [line for line in log.splitlines() if text in line]


class LoggingTest(unittest.TestCase):
    def test_failed_grants_save_is_logged(self):
        with Session() as s:
            # A folder where grants.json must go: the rename of the written file onto it fails, as
            # it would for anyone (the tests run as root, so a read-only folder stops nothing).
            store = s.data_dir / "grants.json"
            store.mkdir(parents=True)
            (s.tmp / "a.txt").write_text("a")
            # The command-line path is granted at start, which writes grants.json.
            shell = s.start_shell(root=s.web_root("launch"), args=[str(s.tmp / "a.txt")],
                                  extra_env={"G_MESSAGES_DEBUG": "korrin"})
            s.collector.wait("ready")
            line = f"cannot save {store}: Is a directory (os error 21)"
            s.wait_for(lambda: line in shell.log(), what="the failed save in the log")
            logged = next(l for l in shell.log().splitlines() if line in l)
            self.assertIn("korrin-WARNING", logged)
            self.assertTrue(store.is_dir())


class StartLogTest(unittest.TestCase):
    def test_refused_shell_json_names_the_file_and_why(self):
        # (shell.json text, the reader's reason). The page still starts, with every default.
        cases = [
            ('{"name": "Trailing", "account": false,}', "expected a key at byte 38"),
            ('{"name": "Sign-in off", "account": "no"}', 'account: invalid type: string "no", expected a boolean'),
            ('\ufeff{"name": "With BOM", "account": false}', "a byte-order mark is not allowed"),
        ]
        for text, reason in cases:
            with self.subTest(shell_json=text), Session() as s:
                root = s.web_root("basic", shell_json_text=text)
                shell = s.start_shell(root=root)
                self.assertEqual(s.collector.wait("ready")["flags"], {"account": True, "suite": False})
                line = f"shell.json refused, every setting takes its default: {root.parent / 'shell.json'}: {reason}"
                logged = lines_with(shell.log(), line)
                self.assertEqual(len(logged), 1, shell.log())
                self.assertIn("korrin-WARNING", logged[0])
                self.assertEqual(shell.terminate(), 0)

    def test_debug_lines_name_the_served_folder_and_a_start_handed_over(self):
        with Session() as s:
            root = s.web_root("console")
            shell = s.start_shell(root=root, extra_env=DEBUG)
            s.collector.wait("ran")
            log = shell.log()
            served = lines_with(log, f"serving the app from {root} (KORRIN_DESKTOP_ROOT, as ")
            self.assertEqual(len(served), 1, log)
            self.assertIn("korrin-DEBUG", served[0])
            self.assertIn("/app holds no index.html)", served[0])
            self.assertEqual(len(lines_with(log, f"no shell.json at {root.parent / 'shell.json'}; "
                                                 "every setting takes its default")), 1, log)
            self.assertEqual(lines_with(log, "korrin-WARNING"), [])

            s.main_window(shell)  # the first shell holds the name on the bus
            second = s.start_shell(root=root, extra_env=DEBUG)
            self.assertEqual(second.wait(), 0)
            handed = lines_with(second.log(), "handed the start over to the running shell, which answered 0")
            self.assertEqual(len(handed), 1, second.log())
            self.assertIn("korrin-DEBUG", handed[0])
            self.assertEqual(shell.terminate(), 0)

    def test_web_root_without_index_is_a_warning(self):
        with Session() as s:
            empty = s.tmp / "empty"
            empty.mkdir()
            shell = s.start_shell(root=empty)
            self.assertEqual(s.window_title(s.main_window(shell)), "Dunmere")
            line = f'no index.html in {empty}, the folder served: the app\'s pages answer "Not found"'
            logged = lines_with(shell.log(), line)
            self.assertEqual(len(logged), 1, shell.log())
            self.assertIn("korrin-WARNING", logged[0])
            self.assertEqual(shell.terminate(), 0)

    def test_variable_ignored_beside_a_packaged_app(self):
        with Session() as s:
            # An installed layout: bin/dunmere with its resources in lib/dunmere, whose app folder
            # holds an index.html, so KORRIN_DESKTOP_ROOT is not consulted.
            install = s.tmp / "install"
            (install / "bin").mkdir(parents=True)
            resources = install / "lib" / "dunmere"
            program = install / "bin" / Path(DUNMERE).name
            link_or_copy(Path(DUNMERE).resolve(), program)
            (resources / "webext").mkdir(parents=True)
            extension = Path(DUNMERE).resolve().parent / "webext" / "korrin-webext.so"
            link_or_copy(extension, resources / "webext" / extension.name)
            packaged = s.web_root("console")
            shutil.move(str(packaged), resources / "app")
            elsewhere = s.web_root("basic")
            shell = s.start_shell(root=elsewhere, extra_env=DEBUG, program=program)
            s.collector.wait("ran")  # the packaged page, not the variable's
            log = shell.log()
            self.assertEqual(len(lines_with(log, f"serving the app from {resources / 'app'} "
                                                 "(the resource folder's app folder)")), 1, log)
            self.assertEqual(len(lines_with(log, f"KORRIN_DESKTOP_ROOT={elsewhere} is ignored: "
                                                 f"{resources / 'app'} holds an index.html")), 1, log)
            self.assertEqual(shell.terminate(), 0)


class PageConsoleLogTest(unittest.TestCase):
    def test_console_messages_and_uncaught_errors_are_debug_lines(self):
        with Session() as s:
            shell = s.start_shell(root=s.web_root("console"), extra_env=DEBUG)
            s.collector.wait("ran")
            # The web process writes the lines as the page runs, before its report goes out. WebKit
            # names the script and line of a message only when it has them at hand.
            log = shell.log()
            said = lines_with(log, "page console.log: the page says hello")
            self.assertEqual(len(said), 1, log)
            self.assertIn("korrin-DEBUG", said[0])
            thrown = lines_with(log, "page script error: Error: nobody caught this")
            self.assertEqual(len(thrown), 1, log)
            self.assertIn("korrin-DEBUG", thrown[0])
            self.assertEqual(shell.terminate(), 0)

    def test_without_debug_messages_the_log_stays_quiet(self):
        with Session() as s:
            root = s.web_root("console")
            shell = s.start_shell(root=root)
            s.collector.wait("ran")
            s.main_window(shell)
            second = s.start_shell(root=root)
            self.assertEqual(second.wait(), 0)
            self.assertEqual(lines_with(shell.log(), "korrin-"), [], shell.log())
            self.assertEqual(lines_with(second.log(), "korrin-"), [], second.log())
            self.assertEqual(shell.terminate(), 0)


def link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


if __name__ == "__main__":
    unittest.main()
