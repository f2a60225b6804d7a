"""Drives the real dunmere under its own Xvfb and session bus, with its XDG folders in a temporary
folder and KORRIN_DESKTOP_ROOT at a copy of a fixture web root.

Pages report to a collector on 127.0.0.1: `report(name, value)` in tests/fixtures/common/report.js
posts JSON to it, and the test waits for a named report.

    with Session() as s:
        shell = s.start_shell(root=s.web_root("basic", shell_json={"name": "Probe"}))
        assert s.collector.wait("ready")["title"] == "Probe"
"""

import ctypes
import http.server
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

DUNMERE = os.environ.get("DUNMERE") or str(Path(__file__).resolve().parents[2] / "build" / "dunmere")
FIXTURES = Path(os.environ.get("KORRIN_FIXTURES") or Path(__file__).resolve().parents[1] / "fixtures")
IDENTIFIER = os.environ.get("KORRIN_APP_IDENTIFIER", "app.korrin.dunmere")


class Collector:
    """Records what pages post to http://127.0.0.1:PORT/NAME, keyed by NAME."""

    def __init__(self):
        self.reports = {}
        self.arrivals = {}  # time.monotonic() of each report's arrival, by name
        self.signals = set()
        self.cond = threading.Condition()
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                try:
                    value = json.loads(body) if body else None
                except ValueError:
                    value = body
                with collector.cond:
                    collector.reports.setdefault(self.path.lstrip("/"), []).append(value)
                    collector.arrivals.setdefault(self.path.lstrip("/"), []).append(time.monotonic())
                    collector.cond.notify_all()
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def do_GET(self):
                # A page polls /signal/NAME until the test raises that signal.
                name = self.path.removeprefix("/signal/")
                with collector.cond:
                    raised = name in collector.signals
                self.send_response(200 if raised else 404)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait(self, name, timeout=120, count=1):
        """The `count`-th report called `name`, waiting up to `timeout` seconds. The wait ends at
        the report; the deadline only bounds a page that never reports, and is generous because a
        shell's first page on two busy cores can take well over half a minute to load."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.reports.get(name, [])) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no report {name!r} within {timeout}s; have {sorted(self.reports)}")
                self.cond.wait(left)
            return self.reports[name][count - 1]

    def arrived(self, name, count=1):
        """When the `count`-th report called `name` arrived (time.monotonic()), waiting for it."""
        self.wait(name, count=count)
        with self.cond:
            return self.arrivals[name][count - 1]

    def signal(self, name):
        """Lets a page that waits with `waitFor(name)` go on."""
        with self.cond:
            self.signals.add(name)

    def all(self, name):
        with self.cond:
            return list(self.reports.get(name, []))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Shell:
    def __init__(self, proc, log_path):
        self.proc = proc
        self.log_path = log_path

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        return Path(self.log_path).read_text(errors="replace")

    def wait(self, timeout=120):
        return self.proc.wait(timeout=timeout)

    def terminate(self, timeout=120):
        """Asks the shell to end as a logout would (SIGTERM) and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the web processes
        except (ProcessLookupError, PermissionError):
            pass


class Session:
    """One Xvfb display, one private session bus, one set of XDG folders and one collector."""

    def __init__(self, with_bus=True):
        self.with_bus = with_bus

    def __enter__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="korrin-e2e-"))
        self.procs = []
        self.shells = []
        self.display = self._start_xvfb()
        self.bus = self._start_bus() if self.with_bus else "unix:path=" + str(self.tmp / "no-bus")
        self.collector = Collector()
        self.xdg = {name: self.tmp / name for name in ("data", "config", "cache", "runtime")}
        for path in self.xdg.values():
            path.mkdir(mode=0o700)
        self.browser_log = self.tmp / "browser.log"
        self._install_fake_browser()
        return self

    def __exit__(self, *exc):
        for shell in self.shells:
            shell.kill()
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
            if proc.stdout:
                proc.stdout.close()
        self.collector.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(proc)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        return ":" + number

    def _start_bus(self):
        proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(proc)
        address = proc.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        return address

    def _install_fake_browser(self):
        """Makes a script the desktop's default program for web links, so that what the shell hands
        to the default browser ends up in browser.log."""
        script = self.tmp / "fake-browser"
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.browser_log}'\n")
        script.chmod(0o755)
        apps = self.xdg["data"] / "applications"
        apps.mkdir(parents=True)
        (apps / "fake-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Fake browser\n"
            f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        (self.xdg["config"] / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
            "x-scheme-handler/https=fake-browser.desktop\n")

    def browser_urls(self, timeout=0.0):
        deadline = time.monotonic() + timeout
        while True:
            urls = self.browser_log.read_text().split() if self.browser_log.exists() else []
            if urls or time.monotonic() >= deadline:
                return urls
            time.sleep(0.1)

    @property
    def config_dir(self):
        return self.xdg["config"] / IDENTIFIER

    @property
    def data_dir(self):
        return self.xdg["data"] / IDENTIFIER

    def web_root(self, fixture, shell_json=None, shell_json_text=None, name=None, config=None):
        """A copy of tests/fixtures/FIXTURE (its `app` folder is the web root) with the collector's
        address in app/config.js and, when given, shell.json beside the web root."""
        base = self.tmp / (name or fixture)
        shutil.copytree(FIXTURES / fixture, base, symlinks=True)
        shutil.copy(FIXTURES / "common" / "report.js", base / "app" / "report.js")
        (base / "app" / "config.js").write_text(
            f"window.COLLECTOR = {json.dumps(self.collector.url)};\nwindow.CONFIG = {json.dumps(config or {})};\n")
        if shell_json is not None:
            shell_json_text = json.dumps(shell_json)
        if shell_json_text is not None:
            (base / "shell.json").write_text(shell_json_text)
        return base / "app"

    def env(self, root=None, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "KORRIN_", "WAYLAND"))}
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "XDG_DATA_HOME": str(self.xdg["data"]),
            "XDG_CONFIG_HOME": str(self.xdg["config"]),
            "XDG_CACHE_HOME": str(self.xdg["cache"]),
            "XDG_RUNTIME_DIR": str(self.xdg["runtime"]),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            # Tests run as root in a container, where WebKit's web-process sandbox cannot start.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        })
        if root is not None:
            env["KORRIN_DESKTOP_ROOT"] = str(root)
        env.update(extra or {})
        # None in `extra` unsets a variable.
        return {k: v for k, v in env.items() if v is not None}

    def start_shell(self, root=None, args=(), cwd=None, extra_env=None, descriptor_limit=None, program=None):
        """`descriptor_limit`: (soft, hard) limit on open files to start the shell with, as a
        desktop session or `ulimit -n` would set them. `program`: another build of the shell."""
        log = self.tmp / f"shell-{len(self.shells)}.log"

        def limit_descriptors():
            if descriptor_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, descriptor_limit)

        with open(log, "wb") as out:
            proc = subprocess.Popen([str(program or DUNMERE), *args], env=self.env(root, extra_env), cwd=cwd or self.tmp,
                                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                    preexec_fn=limit_descriptors)
        shell = Shell(proc, log)
        self.shells.append(shell)
        return shell

    def xdotool(self, *args, check=True):
        out = subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True, timeout=30)
        if check and out.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(args)} failed: {out.stderr}")
        return out.stdout.strip()

    def window_ids(self, pid):
        out = self.xdotool("search", "--all", "--onlyvisible", "--pid", str(pid), check=False)
        return [w for w in out.split() if w]

    def window_title(self, wid):
        """The window's title; empty once the window is gone (it may close between a listing of
        the windows and this look)."""
        return self.xdotool("getwindowname", wid, check=False)

    def window_geometry(self, wid):
        """(x, y, width, height) of a window as X reports it."""
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def wait_for(self, predicate, timeout=120, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")

    def main_window(self, shell, timeout=120):
        """The X window of the shell's main window once it is mapped."""
        return self.wait_for(lambda: self.window_ids(shell.pid), timeout, "the main window")[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", XClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(display, wid):
    """Asks an X window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    event = XEvent()
    event.client.type = 33  # ClientMessage
    event.client.window = int(wid)
    event.client.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(event))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)
