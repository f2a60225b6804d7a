"""A state file the shell cannot save reaches its log, under the shell's own log domain."""

import unittest

from harness import Session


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


if __name__ == "__main__":
    unittest.main()
