"""Grants name places, not texts: links out of a granted folder lead nowhere, links inside it and
grants made through a link work, and names that are not UTF-8 grant nothing under another name."""

import json
import os
import unittest

from harness import Session

NOT_ALLOWED = "not_allowed: the app can reach only files you opened or saved, or folders you chose"
REFUSED = {"code": "not_allowed", "message": NOT_ALLOWED}


def read(path):
    return {"op": "readFile", "path": str(path)}


def write(path, text):
    return {"op": "writeFile", "path": str(path), "text": text}


def listing(path):
    return {"op": "listDir", "path": str(path)}


def stat(path):
    return {"op": "stat", "path": str(path)}


class LinkTest(unittest.TestCase):
    def test_links_out_of_a_granted_folder_are_refused_and_links_inside_work(self):
        with Session() as s:
            # proj/ is granted through the .krsheets file named on the command line.
            proj, outside = s.tmp / "proj", s.tmp / "outside"
            (proj / "sub").mkdir(parents=True)
            outside.mkdir()
            (outside / "secret.txt").write_text("secret")
            (proj / "plan.krsheets").write_text("{}")
            (proj / "sub" / "inner.txt").write_text("inner")
            os.symlink(outside, proj / "link")                              # a folder out
            os.symlink(outside / "secret.txt", proj / "secret-link")        # a file out
            os.symlink("../outside/planted-through-link.txt", proj / "dangling")  # a file to be
            os.symlink("sub", proj / "in")                                  # a folder inside
            os.symlink("sub/inner.txt", proj / "inner-link")                # a file inside
            # ~/Documents is itself a link; a file granted through it stays reachable.
            (s.tmp / "data" / "docs").mkdir(parents=True)
            (s.tmp / "data" / "docs" / "x.txt").write_text("through")
            (s.tmp / "home").mkdir()
            os.symlink("../data/docs", s.tmp / "home" / "Documents")
            through = s.tmp / "home" / "Documents" / "x.txt"
            ops = [
                read(proj / "link" / "secret.txt"),
                write(proj / "link" / "planted.txt", "planted"),
                listing(proj / "link"),
                stat(proj / "link" / "secret.txt"),
                read(proj / "secret-link"),
                write(proj / "secret-link", "overwritten"),
                stat(proj / "secret-link"),
                write(proj / "dangling", "created outside"),
                read(proj / "in" / "inner.txt"),
                read(proj / "inner-link"),
                write(proj / "in" / "new.txt", "new"),
                stat(proj / "in" / "inner.txt"),
                listing(proj / "in"),
                read(through),
                write(through, "rewritten"),
                listing(proj),
            ]
            args = [str(proj / "plan.krsheets"), str(through)]
            s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=args)
            self.assertEqual(s.collector.wait("launch"), args)
            r = s.collector.wait("batch0")
            for i in range(8):
                self.assertEqual(r[i], REFUSED, ops[i])
            self.assertEqual(r[8]["value"]["text"], "inner")
            self.assertEqual(r[9]["value"]["text"], "inner")
            self.assertEqual(r[10], {"value": None})
            self.assertEqual(r[11]["value"]["size"], 5)
            self.assertEqual(r[12]["value"], [{"name": "inner.txt", "dir": False}, {"name": "new.txt", "dir": False}])
            self.assertEqual(r[13]["value"]["text"], "through")
            self.assertEqual(r[14], {"value": None})
            # The granted folder's own listing still shows its links, never as folders.
            self.assertEqual([e["name"] for e in r[15]["value"]],
                             ["sub", "dangling", "in", "inner-link", "link", "plan.krsheets", "secret-link"])
            self.assertEqual(sorted(os.listdir(outside)), ["secret.txt"], "nothing is created outside")
            self.assertEqual((outside / "secret.txt").read_text(), "secret")
            self.assertTrue((proj / "secret-link").is_symlink())
            self.assertEqual((proj / "sub" / "new.txt").read_text(), "new")
            self.assertTrue((s.tmp / "home" / "Documents").is_symlink())
            self.assertEqual((s.tmp / "data" / "docs" / "x.txt").read_text(), "rewritten")


class NonUtf8NameTest(unittest.TestCase):
    def test_names_that_are_not_utf8_grant_nothing_under_another_name(self):
        with Session() as s:
            names = s.tmp / "names"
            names.mkdir()
            latin = os.fsencode(names) + b"/report-\xe9.txt"  # Latin-1
            with open(latin, "wb") as f:
                f.write(b"latin")
            lookalike = names / "report-\ufffd.txt"
            lookalike.write_text("a different file")
            folder = os.fsencode(s.tmp) + b"/caf\xe9"
            os.mkdir(folder)
            for name in (b"plan.krsheets", b"data.txt"):
                with open(folder + b"/" + name, "wb") as f:
                    f.write(b"x")
            good = s.tmp / "good"
            good.mkdir()
            (good / "plan.krsheets").write_text("{}")
            (good / "ok.txt").write_text("ok")
            with open(os.fsencode(good) + b"/bad-\xff.txt", "wb") as f:
                f.write(b"bad")
            (good / "bad-\ufffd.txt").write_text("its look-alike")
            ops = [
                read(lookalike),
                read(s.tmp / "caf\ufffd" / "data.txt"),
                listing(s.tmp / "caf\ufffd"),
                listing(good),
                read(good / "ok.txt"),
            ]
            args = [latin, folder + b"/plan.krsheets", str(good / "plan.krsheets")]
            shell = s.start_shell(root=s.web_root("files", config={"batches": [{"ops": ops}]}), args=args)
            self.assertEqual(s.collector.wait("launch"), [str(good / "plan.krsheets")])
            r = s.collector.wait("batch0")
            self.assertEqual(r[:3], [REFUSED] * 3)
            self.assertEqual([e["name"] for e in r[3]["value"]], ["bad-\ufffd.txt", "ok.txt", "plan.krsheets"],
                             "the name that is not UTF-8 is left out; its look-alike is a file of its own")
            self.assertEqual(r[4]["value"]["text"], "ok")

            # A second start with such a name grants nothing either; its other path arrives.
            later = s.tmp / "later.txt"
            later.write_text("later")
            second = s.start_shell(root=s.tmp / "unused", args=[latin, str(later)])
            self.assertEqual(second.wait(timeout=120), 0)
            grants_file = s.data_dir / "grants.json"
            s.wait_for(lambda: str(later) in grants_file.read_text(), what="the second start's grant")
            grants = json.loads(grants_file.read_text())
            self.assertEqual(grants, {"files": [str(later), str(good / "plan.krsheets")], "dirs": [str(good)]})
            self.assertNotIn(b"\xef\xbf\xbd", grants_file.read_bytes())
            self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
