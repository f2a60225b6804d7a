"""Updates end to end: a shell installed into a temporary prefix checks a signed feed served over
real HTTPS on 127.0.0.1, asks through its real dialog (answered with xdotool), installs a package
built from this source with a newer version and signed with Debian's minisign, and restarts into
it. Packages that are tampered with, signed by another key, signed the legacy way or cut short
are refused and leave the installation as it was.

The newer release's program is built with the tested one (the target dunmere-next), from the
same source and with the same settings but for its version.
"""

import hashlib
import io
import http.server
import json
import os
import platform
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import DUNMERE, FIXTURES, IDENTIFIER, Collector, Session, Shell
from tls_fixture import CertificateAuthority, HttpsServer

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(DUNMERE).resolve().parent
NEXT = Path(os.environ.get("DUNMERE_NEXT") or BUILD / "next" / "dunmere-next").parent
OLD, NEW = "0.4.0", "0.5.0"
MACHINE = "linux-" + platform.machine()
SCREENSHOTS = Path(os.environ.get("KORRIN_SCREENSHOTS") or BUILD / "screenshots")


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True, **kw)


def label(version=NEW, machine=MACHINE):
    """The trusted comment the publishing script signs: what the package vouches to be."""
    return f"dunmere {version} {machine}"


def raw_entry(name, data=b"", kind=tarfile.REGTYPE):
    """One tar entry, header and padded data, with `name` exactly as given."""
    info = tarfile.TarInfo(name)
    info.size, info.type, info.mode = len(data), kind, 0o644
    return info.tobuf(format=tarfile.USTAR_FORMAT) + data + b"\0" * ((512 - len(data) % 512) % 512)


def pax_record(key, value):
    body = b" " + key.encode() + b"=" + value + b"\n"
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


class Feed:
    """What the HTTPS server answers, path by path, and what was asked of it."""

    def __init__(self):
        self.routes = {}  # path -> bytes, or a callable(handler) that answers itself
        self.requests = []  # (monotonic time, path)
        self.cond = threading.Condition()

    def handler(self):
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with feed.cond:
                    feed.requests.append((time.monotonic(), self.path))
                    feed.cond.notify_all()
                    route = feed.routes.get(self.path)
                if callable(route):
                    return route(self)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(route)))
                self.end_headers()
                self.wfile.write(route)

            def log_message(self, *args):
                pass

        return Handler

    def asked(self, prefix):
        with self.cond:
            return [(t, p) for t, p in self.requests if p.startswith(prefix)]


def feed_answer(version, url, signature):
    return json.dumps({"version": version, "notes": "e2e",
                       "packages": {MACHINE: {"url": url, "signature": signature}}}).encode()


def setUpModule():
    global WORK, CA, SERVER, FEED, PUBKEY, PACKAGES, TEMPLATE, APP_SOURCE, NEW_COLLECTOR
    WORK = Path(tempfile.mkdtemp(prefix="korrin-updates-"))
    CA = CertificateAuthority(WORK / "ca")
    cert, key = CA.issue(["127.0.0.1"])
    FEED = Feed()
    SERVER = HttpsServer(FEED.handler(), cert, key)

    keys = WORK / "keys"
    keys.mkdir()
    run("minisign", "-G", "-W", "-p", keys / "good.pub", "-s", keys / "good.sec")
    run("minisign", "-G", "-W", "-p", keys / "other.pub", "-s", keys / "other.sec")
    PUBKEY = (keys / "good.pub").read_text().splitlines()[1]

    # The app both releases carry: the updates fixture with a shell.json that names the feed.
    APP_SOURCE = WORK / "app-source"
    shutil.copytree(FIXTURES / "updates", APP_SOURCE)
    shutil.copy(FIXTURES / "common" / "report.js", APP_SOURCE / "app" / "report.js")
    write_shell_json(APP_SOURCE, endpoint=SERVER.url + "/feed/{{target}}-{{arch}}/{{current_version}}.json")
    # The newer release's pages report to a collector of their own: its address is in the package.
    NEW_COLLECTOR = Collector()
    (APP_SOURCE / "app" / "config.js").write_text(
        f"window.COLLECTOR = {json.dumps(NEW_COLLECTOR.url)};\nwindow.CONFIG = {{}};\n")

    # The installed old release, from the build under test; each test gets a copy of it.
    TEMPLATE = WORK / "template"
    run("cmake", "--install", BUILD, "--prefix", TEMPLATE)

    # The newer release: this build's release with the newer build's program and metainfo, which
    # differ from this build's only in the version, and the package's own app.
    # Its base is the package script's own package of this build.
    dist = WORK / "dist"
    dist.mkdir()
    script = run(SOURCE / "scripts" / "build-update-package.sh", BUILD, dist / "this").stdout.split()
    release = WORK / "next" / NEW
    release.mkdir(parents=True)
    with tarfile.open(script[0]) as tar:
        tar.extractall(release, filter="data")
    (release / "bin" / "dunmere").unlink()
    shutil.copy(NEXT / "dunmere-next", release / "bin" / "dunmere")
    run("strip", release / "bin" / "dunmere")
    shutil.copy(NEXT / f"{IDENTIFIER}.metainfo.xml", release / "share" / "metainfo" / f"{IDENTIFIER}.metainfo.xml")
    resources = release / "lib" / "dunmere"
    shutil.rmtree(resources / "app", ignore_errors=True)
    shutil.copytree(APP_SOURCE / "app", resources / "app")
    shutil.copy(APP_SOURCE / "shell.json", resources / "shell.json")
    # The release says which version it is, as the package script writes it for its own build.
    (resources / "version").write_text(NEW + "\n")
    good = package(release, dist / f"dunmere-{NEW}-{MACHINE}.tar")
    run("minisign", "-S", "-s", keys / "good.sec", "-m", good, "-t", f"dunmere {NEW} {MACHINE}")
    out = [good, Path(str(good) + ".minisig")]
    PACKAGES = {"good": (good.read_bytes(), Path(out[1]).read_text())}
    data = bytearray(PACKAGES["good"][0])
    data[len(data) // 2] ^= 0x01
    PACKAGES["tampered"] = (bytes(data), PACKAGES["good"][1])
    # Signed by the right key and labelled right, but with entries that would land outside the
    # release folder.
    for name, entry in (("link", "link"), ("dotdot", "../escape"), ("absolute", "/tmp/escape")):
        with tarfile.open(dist / f"{name}.tar", "w", format=tarfile.USTAR_FORMAT) as tar, \
                tarfile.open(good) as release:
            for member in release.getmembers():
                tar.addfile(member, release.extractfile(member) if member.isfile() else None)
            bad = tarfile.TarInfo(entry)
            if name == "link":
                bad.type, bad.linkname = tarfile.SYMTYPE, "/etc"
                tar.addfile(bad)
            else:
                bad.size = 4
                tar.addfile(bad, io.BytesIO(b"evil"))
        run("minisign", "-S", "-s", keys / "good.sec", "-m", dist / f"{name}.tar", "-t", label())
        PACKAGES[name] = ((dist / f"{name}.tar").read_bytes(), (dist / f"{name}.tar.minisig").read_text())
    # A pax name whose NULs hide its ".." components from a check that reads the whole name; cut
    # at the first NUL it would climb from the staging tree to PREFIX/ESCAPED.txt.
    with tarfile.open(good) as release:
        release.getmembers()
        entries = PACKAGES["good"][0][:release.offset]
    escape = b"..\0/..\0/..\0/..\0/ESCAPED.txt"
    (dist / "nul.tar").write_bytes(entries + raw_entry("PaxHeaders/x", pax_record("path", escape), tarfile.XHDTYPE)
                                   + raw_entry("x", b"escaped\n") + b"\0" * 1024)
    run("minisign", "-S", "-s", keys / "good.sec", "-m", dist / "nul.tar", "-t", label())
    PACKAGES["nul"] = ((dist / "nul.tar").read_bytes(), (dist / "nul.tar.minisig").read_text())
    # Real signed builds offered as what they are not: an old build for another machine, and the
    # old release (as the publishing script would package it, with its version file) labelled
    # as the new one.
    replayed = dist / "replayed.tar"
    shutil.copy(good, replayed)
    run("minisign", "-S", "-s", keys / "good.sec", "-m", replayed, "-t", label("0.3.0", "linux-arm64"))
    PACKAGES["replayed"] = (replayed.read_bytes(), Path(str(replayed) + ".minisig").read_text())
    old_release = WORK / "old-release"
    shutil.copytree(TEMPLATE / "lib" / "dunmere" / "releases" / OLD, old_release, symlinks=True)
    (old_release / "lib" / "dunmere" / "version").write_text(OLD + "\n")
    mislabelled = dist / "mislabelled.tar"
    with tarfile.open(mislabelled, "w", format=tarfile.USTAR_FORMAT) as tar:
        for path in sorted(old_release.rglob("*")):
            tar.add(path, arcname=str(path.relative_to(old_release)), recursive=False)
    run("minisign", "-S", "-s", keys / "good.sec", "-m", mislabelled, "-t", label())
    PACKAGES["mislabelled"] = (mislabelled.read_bytes(), Path(str(mislabelled) + ".minisig").read_text())
    for name, flags, key_name in (("resigned", [], "other"), ("legacy", ["-l"], "good")):
        copy = dist / f"{name}.tar"
        shutil.copy(good, copy)
        run("minisign", "-S", *flags, "-s", keys / f"{key_name}.sec", "-m", copy, "-t", label())
        PACKAGES[name] = (copy.read_bytes(), Path(str(copy) + ".minisig").read_text())


def package(release, path):
    """The update package of a release folder, as scripts/build-update-package.sh makes it: its
    folders and regular files by relative name in name order, owned by root, in ustar format."""
    mtime = max(int(p.stat().st_mtime) for p in release.rglob("*") if p.is_file())
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        for entry in sorted(str(p.relative_to(release)) for p in release.rglob("*")):
            info = tar.gettarinfo(release / entry, entry)
            if not (info.isfile() or info.isdir()):
                raise AssertionError(f"{entry} is neither a file nor a folder")
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = mtime
            with open(release / entry, "rb") if info.isfile() else io.BytesIO() as data:
                tar.addfile(info, data if info.isfile() else None)
    return path


def tearDownModule():
    SERVER.close()
    NEW_COLLECTOR.close()
    shutil.rmtree(WORK, ignore_errors=True)


def write_shell_json(base, endpoint, auto=False):
    (base / "shell.json").write_text(json.dumps(
        {"app": "dunmere", "updates": {"endpoint": endpoint, "pubkey": PUBKEY, "auto": auto}}))


class Installed:
    """A copy of the installed old release in a prefix of its own, with the test's app and
    collector address in it."""

    def __init__(self, session):
        self.session = session
        self.prefix = session.tmp / "prefix"
        shutil.copytree(TEMPLATE, self.prefix, symlinks=True)
        resources = self.prefix / "lib" / "dunmere" / "releases" / OLD / "lib" / "dunmere"
        shutil.rmtree(resources / "app", ignore_errors=True)
        shutil.copytree(APP_SOURCE / "app", resources / "app")
        shutil.copy(APP_SOURCE / "shell.json", resources / "shell.json")
        (resources / "app" / "config.js").write_text(
            f"window.COLLECTOR = {json.dumps(session.collector.url)};\nwindow.CONFIG = {{}};\n")
        self.program = self.prefix / "bin" / "dunmere"

    def staging(self):
        """The staging folders that installations left in the installation's lib folder."""
        return sorted(p.name for p in (self.prefix / "lib" / "dunmere").glob(".staging-*"))

    @property
    def current(self):
        return os.readlink(self.prefix / "lib" / "dunmere" / "current")

    def tree(self):
        """Every file of the installation with its bytes' digest, links with their targets."""
        found = {}
        for path in sorted(self.prefix.rglob("*")):
            rel = str(path.relative_to(self.prefix))
            if path.is_symlink():
                found[rel] = "-> " + os.readlink(path)
            elif path.is_file():
                found[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
        return found

    def releases(self):
        return sorted(p.name for p in (self.prefix / "lib" / "dunmere" / "releases").iterdir())

    def start(self):
        s = self.session
        log = s.tmp / f"shell-{len(s.shells)}.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen([str(self.program)], env=s.env(extra={"SSL_CERT_FILE": str(CA.cert_path)}),
                                    cwd=s.tmp, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        shell = Shell(proc, log)
        s.shells.append(shell)
        return shell


def offer(package, version=NEW, route=None):
    """Makes the feed of the old release offer `package` (its signature, and its bytes unless
    `route` answers the download instead) as `version`."""
    data, signature = PACKAGES[package]
    path = f"/pkg/{package}-{time.monotonic_ns()}.tar"
    FEED.routes[path] = route or data
    FEED.routes[f"/feed/linux-{platform.machine()}/{OLD}.json"] = feed_answer(version, SERVER.url + path, signature)


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.session = Session().__enter__()
        self.addCleanup(self.session.__exit__, None, None, None)
        self.installed = Installed(self.session)

    def dialog(self, title, timeout=120):
        s = self.session
        found = s.wait_for(lambda: s.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False).split(),
                           timeout, f"the dialog {title!r}")
        return found[-1]

    def no_dialog(self, title):
        return not self.session.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False).split()

    def screenshot(self, wid, name):
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        time.sleep(0.5)  # let the dialog finish drawing
        subprocess.run(["import", "-window", wid, str(SCREENSHOTS / f"{name}.png")], env=self.session.env(),
                       check=True, timeout=30)

    def click_button(self, wid, which):
        """Clicks a button at the foot of a dialog: "Not now" (left half), "Install now" (right
        half) or "OK" (the whole width)."""
        s = self.session
        x, y, w, h = s.window_geometry(wid)
        across = {"Not now": w // 4, "Install now": 3 * w // 4, "OK": w // 2}[which]
        # One xdotool command: the X server takes its motion and its click in order, so the click
        # lands where the pointer went. (`mousemove --sync` waits for a motion that a pointer
        # already there, from the click before, may never report.)
        s.xdotool("mousemove", str(x + across), str(y + h - 18), "click", "1")

    def press(self, wid, key):
        """Types `key` into a dialog the way a person would (GTK ignores synthetic key events)."""
        self.session.xdotool("windowfocus", "--sync", wid, check=False)
        self.session.xdotool("key", key)

    def start_old(self):
        shell = self.installed.start()
        ready = self.session.collector.wait("ready")
        self.assertEqual(ready["shell"], OLD)
        return shell, ready

    def check(self, n, timeout=120):
        self.session.collector.signal(f"check{n}")
        return lambda: self.session.collector.wait(f"check{n}", timeout=timeout)

    def test_install_now_installs_the_newer_release_and_restarts_into_it(self):
        shell, ready = self.start_old()
        self.assertTrue(ready["bridge"])
        self.assertEqual(ready["status"], {"available": True, "auto": False})
        offer("good")
        self.check(1)
        wid = self.dialog("Update available")
        self.screenshot(wid, "update-available")
        seen = len(NEW_COLLECTOR.all("ready"))
        self.click_button(wid, "Install now")
        # The same process runs the program again, from the new release, whose page reports to
        # the collector named in its package.
        again = NEW_COLLECTOR.wait("ready", timeout=120, count=seen + 1)
        self.assertEqual(again["shell"], NEW)
        self.assertTrue(again["bridge"])
        self.screenshot(self.session.main_window(shell), "restarted-main-window")
        self.assertIsNone(shell.proc.poll())
        self.assertEqual(self.installed.current, f"releases/{NEW}")
        # The check that installed is never answered with an outcome; at most the old page saw
        # its call end when the old process went away.
        self.assertNotIn("value", (self.session.collector.all("check1") or [{}])[0])
        # The new release now checks as itself: the feed knows nothing newer for it.
        FEED.routes[f"/feed/linux-{platform.machine()}/{NEW}.json"] = feed_answer(NEW, SERVER.url + "/none", "x")
        NEW_COLLECTOR.signal("check1")
        self.assertEqual(NEW_COLLECTOR.wait("check1", timeout=60), {"value": "current"})

    def test_not_now_declines_and_a_second_check_meanwhile_is_busy(self):
        self.start_old()
        offer("good")
        first = self.check(1)
        wid = self.dialog("Update available")
        second = self.check(2)
        self.assertEqual(second(), {"value": "busy"})
        self.click_button(wid, "Not now")
        self.assertEqual(first(), {"value": "declined"})
        self.session.wait_for(lambda: self.no_dialog("Update available"), 120, "the dialog to close")
        # The flag is clear again: the next check asks once more, and closing the dialog is no too.
        third = self.check(3)
        self.press(self.dialog("Update available"), "Escape")
        self.assertEqual(third(), {"value": "declined"})
        self.assertEqual(self.installed.current, f"releases/{OLD}")
        self.assertEqual(self.installed.releases(), [OLD])

    def test_return_enter_and_space_decline(self):
        # The question comes up by itself, maybe under a person who is typing: the keys that
        # press a dialog's default or focused button all answer "Not now".
        self.start_old()
        offer("good")
        downloads = len(FEED.asked("/pkg/"))
        for n, key in enumerate(("Return", "KP_Enter", "space"), start=1):
            with self.subTest(key=key):
                done = self.check(n)
                wid = self.dialog("Update available")
                if n == 1:
                    self.screenshot(wid, "update-available-default")
                self.press(wid, key)
                self.assertEqual(done(), {"value": "declined"})
                self.session.wait_for(lambda: self.no_dialog("Update available"), 120, "the dialog to close")
        self.assertEqual(self.installed.current, f"releases/{OLD}")
        self.assertEqual(self.installed.releases(), [OLD])
        self.assertEqual(len(FEED.asked("/pkg/")), downloads, "no package was fetched")

    def test_a_feed_that_offers_nothing_newer_shows_no_update_and_answers_current(self):
        self.start_old()
        for n, version in enumerate((OLD, "0.3.9", "0.4.0-rc.1"), start=1):
            offer("good", version=version)
            done = self.check(n)
            self.assertEqual(done(), {"value": "current"}, version)
            wid = self.dialog("No update")
            if n == 1:
                self.screenshot(wid, "no-update")
            self.click_button(wid, "OK")
            self.session.wait_for(lambda: self.no_dialog("No update"), 120, "the notice to close")
        self.assertEqual(self.installed.releases(), [OLD])

    def test_bad_packages_are_refused_and_the_old_release_stays(self):
        shell, _ = self.start_old()
        size = len(PACKAGES["good"][0])

        def cut_short(handler):
            handler.send_response(200)
            handler.send_header("Content-Length", str(size))
            handler.end_headers()
            handler.wfile.write(PACKAGES["good"][0][: size // 2])
            handler.wfile.flush()
            handler.close_connection = True

        before = self.installed.tree()
        variants = ["tampered", "resigned", "legacy", "truncated", "link", "dotdot", "absolute", "nul", "replayed",
                    "mislabelled"]
        expected = {
            "nul": "install: the package has an entry whose name holds a control byte: "
                   "..\\x00/..\\x00/..\\x00/..\\x00/ESCAPED.txt",
            "replayed": f'install: the package is signed as "{label("0.3.0", "linux-arm64")}", '
                        f'not as the offered "{label()}"',
            "mislabelled": f"install: the package holds another release than the offered {NEW} "
                           "(its lib/dunmere/version differs)",
        }
        for n, name in enumerate(variants, start=1):
            offer("good", route=cut_short) if name == "truncated" else offer(name)
            done = self.check(n)
            self.click_button(self.dialog("Update available"), "Install now")
            answer = done()
            self.assertEqual(answer.get("code"), "install", (name, answer))
            self.assertTrue(answer["message"].startswith("install: "), (name, answer))
            if name in expected:
                self.assertEqual(answer["message"], expected[name])
            self.assertEqual(self.installed.current, f"releases/{OLD}", name)
            self.assertEqual(self.installed.releases(), [OLD], name)
            self.assertIsNone(shell.proc.poll(), name)
            print(f"\n  {name}: {answer['message']}", end="", flush=True)
        # Nothing of the old installation changed, nothing landed outside it, and no staging
        # folder is left behind.
        self.assertEqual(self.installed.tree(), before)
        self.assertFalse((self.installed.prefix / "lib" / "dunmere" / "escape").exists())
        self.assertFalse((self.installed.prefix / "ESCAPED.txt").exists())
        # Still the old program, and it still starts as itself.
        shell.terminate()
        self.session.collector.reports.pop("ready", None)
        self.start_old()

    def test_a_shell_killed_during_installation_still_starts_as_the_old_release(self):
        shell, _ = self.start_old()
        data = PACKAGES["good"][0]
        started = threading.Event()
        release = threading.Event()

        def stall(handler):
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data[: len(data) - 1000])
            handler.wfile.flush()
            started.set()
            release.wait(60)

        self.addCleanup(release.set)
        offer("good", route=stall)
        self.check(1)
        self.click_button(self.dialog("Update available"), "Install now")
        self.assertTrue(started.wait(120), "the download never began")
        # Killed once the installation has its staging folder, the download still held back.
        self.session.wait_for(self.installed.staging, 120, "the installation's staging folder")
        os.killpg(shell.pid, signal.SIGKILL)
        shell.proc.wait(10)
        release.set()
        self.assertEqual(self.installed.current, f"releases/{OLD}")
        # The killed download left its staging folder; the next start takes it away.
        self.assertEqual(len(self.installed.staging()), 1)
        self.session.collector.reports.pop("ready", None)
        shell, ready = self.start_old()
        self.assertEqual(ready["shell"], OLD)
        self.assertEqual(self.installed.staging(), [])

    def test_a_kill_at_any_moment_of_installing_leaves_one_whole_release_that_starts(self):
        data = PACKAGES["good"][0]
        for delay in (0.0, 0.05, 0.15, 0.4):
            with self.subTest(delay=delay):
                self.session.collector.reports.pop("ready", None)
                shell, _ = self.start_old()
                sent = threading.Event()

                def whole(handler):
                    handler.send_response(200)
                    handler.send_header("Content-Length", str(len(data)))
                    handler.end_headers()
                    handler.wfile.write(data)
                    handler.wfile.flush()
                    sent.set()

                offer("good", route=whole)
                self.check(1)
                self.click_button(self.dialog("Update available"), "Install now")
                self.assertTrue(sent.wait(120), "the package was never sent")
                time.sleep(delay)
                os.killpg(shell.pid, signal.SIGKILL)
                shell.proc.wait(10)
                # Whichever release `current` names is complete and starts as itself.
                version = self.installed.current.removeprefix("releases/")
                self.assertIn(version, (OLD, NEW))
                print(f"\n  killed {delay}s after the download: {version}", end="", flush=True)
                self.session.collector.reports.pop("ready", None)
                self.session.collector.signals.discard("check1")
                collector = self.session.collector if version == OLD else NEW_COLLECTOR
                seen = len(collector.all("ready"))
                shell = self.installed.start()
                self.assertEqual(collector.wait("ready", count=seen + 1)["shell"], version)
                # Whatever the kill left of the installation's staging, this start removed it.
                self.assertEqual(self.installed.staging(), [])
                shell.kill()
                if version == NEW:
                    break  # the switch had happened: there is no old release left to kill into

    def test_installed_desktop_files_validate(self):
        share = self.installed.prefix / "share"
        desktop = share / "applications" / f"{IDENTIFIER}.desktop"
        metainfo = share / "metainfo" / f"{IDENTIFIER}.metainfo.xml"
        mime = share / "mime" / "packages" / f"{IDENTIFIER}.xml"
        for path in (desktop, metainfo, mime):
            self.assertTrue(path.is_file(), path)
        out = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))
        out = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo)],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        for size in ("32x32", "128x128", "256x256", "512x512"):
            self.assertTrue((share / "icons" / "hicolor" / size / "apps" / f"{IDENTIFIER}.png").is_file(), size)
        self.assertIn(f"Icon={IDENTIFIER}\n", desktop.read_text())
        # The app's file type: its files open with the app, and the store lists the app for them.
        self.assertIn("MimeType=application/x-krsheets;\n", desktop.read_text())
        self.assertIn("<mediatype>application/x-krsheets</mediatype>", metainfo.read_text())
        self.assertIn('<mime-type type="application/x-krsheets">', mime.read_text())
        # The release carries the same desktop files, so that an update brings them along.
        release_share = self.installed.prefix / "lib" / "dunmere" / "releases" / OLD / "share"
        for path in (desktop, metainfo, mime):
            self.assertEqual((release_share / path.relative_to(share)).read_bytes(), path.read_bytes(), path.name)


class AutoCheckTest(unittest.TestCase):
    """The automatic check, once, 30 seconds after start, and never when the person turned it off.
    Both shells run at once to wait out the delay only once."""

    def test_runs_once_thirty_seconds_after_start_and_never_when_turned_off_at_start(self):
        with Session() as on, Session() as off:
            shells = {}
            for name, session in (("on", on), ("off", off)):
                base = session.tmp / "site"
                shutil.copytree(FIXTURES / "updates", base)
                shutil.copy(FIXTURES / "common" / "report.js", base / "app" / "report.js")
                (base / "app" / "config.js").write_text(f"window.COLLECTOR = {json.dumps(session.collector.url)};\n")
                write_shell_json(base, endpoint=f"{SERVER.url}/auto-{name}/{{{{current_version}}}}.json", auto=True)
                FEED.routes[f"/auto-{name}/{OLD}.json"] = feed_answer(OLD, SERVER.url + "/none", "x")
                if name == "off":
                    session.data_dir.mkdir(parents=True)
                    (session.data_dir / "updates.json").write_text('{"auto":false}')
                began = time.monotonic()
                shells[name] = (session.start_shell(root=base / "app", extra_env={"SSL_CERT_FILE": str(CA.cert_path)}),
                                began)
            self.assertEqual(on.collector.wait("ready")["status"], {"available": True, "auto": True})
            self.assertEqual(off.collector.wait("ready")["status"], {"available": True, "auto": False})
            # The choice counts from the next start: turning it off now leaves this start's check
            # in place, and turning it on starts none.
            on.collector.signal("auto-off")
            self.assertEqual(on.collector.wait("auto-off")["value"], {"available": True, "auto": False})
            off.collector.signal("auto-on")
            self.assertEqual(off.collector.wait("auto-on")["value"], {"available": True, "auto": True})
            self.assertEqual(json.loads((off.data_dir / "updates.json").read_text()), {"auto": True})

            first = on.wait_for(lambda: FEED.asked("/auto-on/"), 120, "the automatic check")
            # Never before 30 s from the start; the delay began before the page reported, so the
            # loose upper bound counts from that report and a slow start does not eat into it.
            self.assertGreaterEqual(first[0][0] - shells["on"][1], 30)
            self.assertLess(first[0][0] - on.collector.arrived("ready"), 45)
            time.sleep(8)
            self.assertEqual(len(FEED.asked("/auto-on/")), 1)
            self.assertEqual(FEED.asked("/auto-off/"), [])
            # Nothing newer on an automatic check: no notice at all.
            self.assertEqual(on.xdotool("search", "--onlyvisible", "--name", "^No update$", check=False), "")


if __name__ == "__main__":
    unittest.main()
