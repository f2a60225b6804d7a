"""Suite windows: the hub opens, lists, focuses and closes app windows and hears of their changes;
app windows get the hub's paths once, reopen where they were, and follow their page's fullscreen;
the main window's state is saved once a drag has paused."""

import ctypes
import json
import os
import subprocess
import threading
import time
import unittest

import test_window_state
from harness import Session, XEvent

SUITE = {"suite": True}


def call(name, target, *args, wait=None):
    step = {"name": name, "call": [target, *args]}
    if wait:
        step["wait"] = wait
    return step


def invoke(name, command, arg, wait=None):
    return call(name, "invoke", command, arg, wait=wait)


def start_suite(s, hub=(), apps=None, shell_json=SUITE, args=(), name=None):
    root = s.web_root("suite", shell_json=shell_json, config={"hub": list(hub), "apps": apps or {}}, name=name)
    shell = s.start_shell(root=root, args=args)
    s.collector.wait("ready")
    return shell


def value(s, name, timeout=120):
    outcome = s.collector.wait(name, timeout)
    if "error" in outcome:
        raise AssertionError(f"{name} failed: {outcome}")
    return outcome["value"]


def error(s, name, timeout=120):
    outcome = s.collector.wait(name, timeout)
    if "error" not in outcome:
        raise AssertionError(f"{name} did not fail: {outcome}")
    return outcome["error"]


def titled_window(s, shell, title, timeout=120):
    """The X window of the shell whose title is `title`: app pages take their label as title."""
    def find():
        for wid in s.window_ids(shell.pid):
            if s.xdotool("getwindowname", wid, check=False) == title:
                return wid
        return None
    return s.wait_for(find, timeout, f"the window {title!r}")


def window_gone(s, shell, title, timeout=120):
    s.wait_for(lambda: all(s.xdotool("getwindowname", w, check=False) != title for w in s.window_ids(shell.pid)),
               timeout, f"the window {title!r} to close")


def changes(s):
    return s.collector.all("change")


def wait_change(s, change, timeout=120):
    s.wait_for(lambda: change in changes(s), timeout, f"the notice {change}")


def places_file(s):
    return s.data_dir / "places.json"


def without_focus(entries):
    return [{k: v for k, v in e.items() if k != "focused"} for e in entries]


class StateRequests:
    """Hears the _NET_WM_STATE requests that windows send to the root window, as a window manager
    would; Xvfb has none, so these requests are what the shell asked for."""

    CLIENT_MESSAGE = 33
    SUBSTRUCTURE_NOTIFY = 1 << 19

    def __init__(self, display):
        self.display = display
        self.requests = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._listen, daemon=True)

    def __enter__(self):
        self.thread.start()
        if not self.ready.wait(10):
            raise AssertionError("cannot listen on the root window")
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(5)

    def _listen(self):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetAtomName.restype = ctypes.c_void_p
        x.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        dpy = x.XOpenDisplay(self.display.encode())
        if not dpy:
            return
        x.XSelectInput(dpy, x.XDefaultRootWindow(dpy), self.SUBSTRUCTURE_NOTIFY)
        state = x.XInternAtom(dpy, b"_NET_WM_STATE", 0)
        x.XFlush(dpy)
        self.ready.set()
        event = XEvent()
        while not self.stop.is_set():
            if x.XPending(dpy) == 0:
                time.sleep(0.01)
                continue
            x.XNextEvent(dpy, ctypes.byref(event))
            if event.type != self.CLIENT_MESSAGE or event.client.message_type != state:
                continue
            name_ptr = x.XGetAtomName(dpy, event.client.l[1])
            name = ctypes.string_at(name_ptr).decode() if name_ptr else ""
            if name_ptr:
                x.XFree(name_ptr)
            with self.lock:
                self.requests.append((event.client.window, {1: "add", 0: "remove"}.get(event.client.l[0], "toggle"),
                                      name))
        x.XCloseDisplay(dpy)

    def of(self, wid, state):
        """The requests to add or remove `state` for the window `wid`, in order."""
        with self.lock:
            return [action for window, action, name in self.requests if window == int(wid) and name == state]


class HubCommandsTest(unittest.TestCase):
    def test_open_list_and_refusals(self):
        refusals = [
            ("bad-capital", {"app": "Notes"}, "unknown app"),
            ("bad-hyphen", {"app": "my-app"}, "unknown app"),
            ("bad-empty", {"app": ""}, "unknown app"),
            ("bad-long", {"app": "n" * 33}, "unknown app"),
            ("bad-hub", {"app": "plenark"}, "unknown app"),
            ("bad-missing", {"app": "nofolder"}, "unknown app nofolder"),
            ("bad-search", {"app": "notes", "search": "doc=1"}, "bad search"),
            ("bad-space", {"app": "notes", "search": "?a b"}, "bad search"),
            ("bad-hash", {"app": "notes", "search": "?a#b"}, "bad search"),
            ("bad-path", {"app": "notes", "paths": ["/nowhere/x.txt"]}, "not_allowed: /nowhere/x.txt"),
        ]
        hub = [
            call("open-1", "windows.open", {"app": "notes"}),
            call("open-2", "windows.open", {"app": "cal", "search": "?doc=7&mode=edit"}),
            *[call(name, "windows.open", args) for name, args, _ in refusals],
            invoke("no-app", "kr_windows_open", {"args": {"paths": []}}),
            invoke("no-args", "kr_windows_open", {}),
            call("list", "windows.list", wait="titled"),
            call("open-3", "windows.open", {"app": "notes"}),
        ]
        apps = {"app-notes-1": [call("from-app", "windows.open", {"app": "cal"})]}
        with Session() as s:
            shell = start_suite(s, hub, apps)
            self.assertEqual(value(s, "open-1"), {"id": "app-notes-1"})
            self.assertEqual(value(s, "open-2"), {"id": "app-cal-2"})
            self.assertEqual(s.collector.wait("ready-app-cal-2")["href"],
                             "korrin://localhost/apps/cal/index.html?doc=7&mode=edit")
            self.assertTrue(s.collector.wait("ready-app-notes-1")["windows"])
            for name, _, text in refusals:
                self.assertEqual(error(s, name), text, name)
            self.assertEqual(s.collector.wait("bad-path")["code"], "not_allowed")
            self.assertEqual(error(s, "no-app"), "invalid args `args` for command `kr_windows_open`: missing field `app`")
            self.assertEqual(error(s, "no-args"), "invalid args `args` for command `kr_windows_open`: "
                                                  "command kr_windows_open missing required key args")
            outcome = s.collector.wait("from-app")
            self.assertEqual((outcome["error"], outcome["code"]),
                             ("not_allowed: only the hub opens windows", "not_allowed"))

            titled_window(s, shell, "app-notes-1")
            titled_window(s, shell, "app-cal-2")
            s.collector.signal("titled")
            self.assertEqual(without_focus(value(s, "list")), [
                {"id": "main", "app": "plenark", "title": "Hub"},
                {"id": "app-cal-2", "app": "cal", "title": "app-cal-2"},
                {"id": "app-notes-1", "app": "notes", "title": "app-notes-1"},
            ])
            # The refusals took no number.
            self.assertEqual(value(s, "open-3"), {"id": "app-notes-3"})
            s.wait_for(lambda: len([c for c in changes(s) if c["type"] == "opened"]) == 3, 120, "three notices")
            opened = [c for c in changes(s) if c["type"] == "opened"]
            self.assertEqual(opened, [{"id": f"app-{a}", "type": "opened"} for a in ("notes-1", "cal-2", "notes-3")])
            s.wait_for(lambda: len(s.window_ids(shell.pid)) == 4, 120, "four windows")

    def test_focus_and_close_send_notices(self):
        hub = [
            call("open", "windows.open", {"app": "notes"}),
            call("open-cal", "windows.open", {"app": "cal"}),
            call("focus-account", "windows.focus", "account", wait="both-ready"),
            call("focus-popup", "windows.focus", "popup-1"),
            call("focus-notes", "windows.focus", "app-notes-1"),
            call("list-focused", "windows.list", wait="focus-seen"),
            call("hub-close", "windows.closeSelf"),
            call("hub-close-account", "account.closeWindow"),
            call("focus-hub", "windows.focusHub"),
            call("list-after-close", "windows.list", wait="notes-closed"),
            call("focus-closed", "windows.focus", "app-notes-1"),
        ]
        apps = {"app-notes-1": [call("notes-close", "windows.closeSelf", wait="close-notes")]}
        with Session() as s:
            shell = start_suite(s, hub, apps)
            hub_window = s.main_window(shell)
            titled_window(s, shell, "app-notes-1")
            titled_window(s, shell, "app-cal-2")
            # The calendar, opened last, took the focus from the notes, which had it when they
            # opened: only a notice after that one tells of the focus the hub asks for.
            wait_change(s, {"id": "app-cal-2", "type": "focus"})
            notes_focus = {"id": "app-notes-1", "type": "focus"}
            earlier = changes(s).count(notes_focus)
            s.collector.signal("both-ready")
            self.assertEqual(error(s, "focus-account"), "unknown window")
            self.assertEqual(error(s, "focus-popup"), "unknown window")
            self.assertIsNone(value(s, "focus-notes"))
            s.wait_for(lambda: changes(s).count(notes_focus) > earlier, 120, "the notes' new focus notice")
            s.collector.signal("focus-seen")
            focused = {e["id"]: e["focused"] for e in value(s, "list-focused")}
            self.assertEqual(focused, {"main": False, "app-cal-2": False, "app-notes-1": True})

            # The hub's own close does nothing.
            self.assertIsNone(value(s, "hub-close"))
            self.assertIsNone(value(s, "hub-close-account"))
            self.assertIsNone(value(s, "focus-hub"))
            self.assertIn(hub_window, s.window_ids(shell.pid))

            s.collector.signal("close-notes")
            wait_change(s, {"id": "app-notes-1", "type": "closed"})
            window_gone(s, shell, "app-notes-1")
            # The shell has handled the later close, so a close of the hub would have come by now.
            self.assertIn(hub_window, s.window_ids(shell.pid))
            s.collector.signal("notes-closed")
            self.assertEqual([e["id"] for e in value(s, "list-after-close")], ["main", "app-cal-2"])
            self.assertEqual(error(s, "focus-closed"), "unknown window")
            self.assertEqual([c for c in changes(s) if c["type"] == "closed"], [{"id": "app-notes-1", "type": "closed"}])
            self.assertIsNone(shell.proc.poll())

    def test_commands_are_off_outside_the_suite(self):
        hub = [
            invoke("open", "kr_windows_open", {"args": {"app": "notes"}}),
            invoke("open-unreadable", "kr_windows_open", {"args": {"app": 5}}),
            invoke("list", "kr_windows_list", {}),
            invoke("focus", "kr_windows_focus", {"id": "main"}),
            invoke("focus-hub", "kr_windows_focus_hub", {}),
            invoke("close", "kr_close_window", {}),
            invoke("fullscreen", "kr_set_fullscreen", {"on": False}),
        ]
        with Session() as s:
            shell = start_suite(s, hub, shell_json={})
            self.assertFalse(s.collector.wait("ready")["windows"], "the bridge has no windows group")
            for name in ("open", "list", "focus", "focus-hub"):
                self.assertEqual(error(s, name), "off: not the suite", name)
            self.assertEqual(error(s, "open-unreadable"), "invalid args `args` for command `kr_windows_open`: "
                                                          "invalid type: integer `5`, expected a string")
            self.assertIsNone(value(s, "close"))
            self.assertIsNone(value(s, "fullscreen"))
            self.assertEqual(len(s.window_ids(shell.pid)), 1)


class PendingPathsTest(unittest.TestCase):
    def test_paths_reach_the_new_window_once(self):
        with Session() as s:
            document = s.tmp / "letter.txt"
            document.write_text("dear")
            hub = [
                call("hub-launch", "launchFiles"),
                call("open", "windows.open", {"app": "notes", "paths": [str(document)]}),
                call("open-plain", "windows.open", {"app": "cal"}, wait="first-done"),
            ]
            apps = {
                "app-notes-1": [call("launch", "launchFiles"), call("launch-again", "launchFiles")],
                "app-cal-2": [call("launch-cal", "launchFiles")],
            }
            # A path on the command line is granted as a launch file, so the hub may hand it on.
            start_suite(s, hub, apps, args=[str(document)])
            self.assertEqual(value(s, "hub-launch"), [str(document)])
            self.assertEqual(value(s, "open"), {"id": "app-notes-1"})
            self.assertEqual(value(s, "launch"), [str(document)])
            self.assertEqual(value(s, "launch-again"), [])
            s.collector.signal("first-done")
            self.assertEqual(value(s, "launch-cal"), [])


class PlacesTest(unittest.TestCase):
    def test_a_moved_window_reopens_where_it_was_closed_also_after_a_restart(self):
        with Session() as s:
            places_file(s).parent.mkdir(parents=True)
            places_file(s).write_text(json.dumps({"notes": {"x": 100, "y": 80, "w": 1000, "h": 700,
                                                            "maximized": False}}))
            hub = [
                call("open-1", "windows.open", {"app": "notes"}),
                call("open-2", "windows.open", {"app": "notes"}, wait="reopen"),
            ]
            apps = {"app-notes-1": [call("close-1", "windows.closeSelf", wait="close-1")]}
            shell = start_suite(s, hub, apps)
            wid = titled_window(s, shell, "app-notes-1")
            s.wait_for(lambda: s.window_geometry(wid) == (100, 80, 1000, 700), 120, "the saved place")
            s.xdotool("windowmove", "--sync", wid, "300", "200")
            s.xdotool("windowsize", "--sync", wid, "1100", "750")
            s.wait_for(lambda: s.window_geometry(wid) == (300, 200, 1100, 750), 120, "the new place")
            s.collector.signal("close-1")
            wait_change(s, {"id": "app-notes-1", "type": "closed"})
            text = places_file(s).read_text()
            self.assertEqual(text, '{"notes":{"x":300,"y":200,"w":1100,"h":750,"maximized":false}}')

            s.collector.signal("reopen")
            self.assertEqual(value(s, "open-2"), {"id": "app-notes-2"})
            wid = titled_window(s, shell, "app-notes-2")
            s.wait_for(lambda: s.window_geometry(wid) == (300, 200, 1100, 750), 120, "the place after reopening")
            self.assertEqual(shell.terminate(), 0)

            with s.collector.cond:
                s.collector.reports.clear()
            shell = start_suite(s, hub[:1], name="suite-again")
            wid = titled_window(s, shell, "app-notes-1")
            s.wait_for(lambda: s.window_geometry(wid) == (300, 200, 1100, 750), 120, "the place after a restart")

    def test_unknown_keys_of_a_place_are_skipped_whatever_they_hold(self):
        with Session() as s:
            places_file(s).parent.mkdir(parents=True)
            deep = "[" * 100000 + "]" * 100000
            places_file(s).write_text('{"notes":{"x":100,"big":1e400,"y":80,"w":1000,"lone":"\\ud800","h":700,'
                                      '"deep":%s,"maximized":false}}' % deep)
            shell = start_suite(s, [call("open", "windows.open", {"app": "notes"})])
            wid = titled_window(s, shell, "app-notes-1")
            s.wait_for(lambda: s.window_geometry(wid) == (100, 80, 1000, 700), 120, "the saved place")
            self.assertEqual(shell.terminate(), 0)

    def test_a_place_off_every_monitor_is_dropped_and_a_small_one_grows_to_the_minimum(self):
        with Session() as s:
            places_file(s).parent.mkdir(parents=True)
            # Xvfb's one monitor is 1920 × 1080: notes overlaps it by 63 across, cal by 64 × 32.
            places_file(s).write_text('{"notes":[1857,0,1000,700,false],'
                                      '"cal":{"maximized":false,"x":1856,"y":1048,"w":500,"h":400}}')
            hub = [call("open-notes", "windows.open", {"app": "notes"}),
                   call("open-cal", "windows.open", {"app": "cal"})]
            shell = start_suite(s, hub)
            notes = titled_window(s, shell, "app-notes-1")
            cal = titled_window(s, shell, "app-cal-2")
            s.wait_for(lambda: s.window_geometry(cal) == (1856, 1048, 960, 600), 120, "cal at its place")
            x, _, width, height = s.window_geometry(notes)
            self.assertEqual((width, height), (1440, 900), "the default size")
            self.assertNotEqual(x, 1857)

    def test_a_damaged_file_is_replaced_at_the_next_close(self):
        with Session() as s:
            places_file(s).parent.mkdir(parents=True)
            places_file(s).write_text('{"cal":[0,0,1000,700,false],"notes":{"x":1,"y":2,"w":3,"h":4}}')
            hub = [call("open", "windows.open", {"app": "cal"})]
            apps = {"app-cal-1": [call("close", "windows.closeSelf", wait="close")]}
            shell = start_suite(s, hub, apps)
            wid = titled_window(s, shell, "app-cal-1")
            # Without a usable place the window gets the default size.
            s.wait_for(lambda: s.window_geometry(wid)[2:] == (1440, 900), 120, "the default size")
            s.xdotool("windowmove", "--sync", wid, "40", "30")
            s.wait_for(lambda: s.window_geometry(wid)[:2] == (40, 30), 120, "the move")
            self.assertIn('"notes"', places_file(s).read_text(), "the damaged file is left alone until then")
            s.collector.signal("close")
            wait_change(s, {"id": "app-cal-1", "type": "closed"})
            saved = json.loads(places_file(s).read_text())
            self.assertEqual(list(saved), ["cal"])
            self.assertEqual({k: saved["cal"][k] for k in ("x", "y", "w", "h")}, {"x": 40, "y": 30, "w": 1440, "h": 900})


class FullscreenTest(unittest.TestCase):
    def test_the_window_changes_only_when_the_page_asks_for_another_state(self):
        hub = [
            invoke("on", "kr_set_fullscreen", {"on": True}, wait="on"),
            invoke("on-again", "kr_set_fullscreen", {"on": True}, wait="on-again"),
            invoke("off", "kr_set_fullscreen", {"on": False}, wait="off"),
            invoke("off-again", "kr_set_fullscreen", {"on": False}, wait="off-again"),
            invoke("unreadable", "kr_set_fullscreen", {"on": 1}, wait="unreadable"),
        ]
        with Session() as s, StateRequests(s.display) as requests:
            shell = start_suite(s, hub)
            wid = s.main_window(shell)
            state = "_NET_WM_STATE_FULLSCREEN"

            def window_manager(*args):
                """Xvfb has no window manager: do its part, so that the window sees its new state."""
                subprocess.run(["xprop", "-id", wid, *args], env=s.env(), check=True, timeout=10)
                time.sleep(1)

            s.collector.signal("on")
            self.assertIsNone(value(s, "on"))
            s.wait_for(lambda: requests.of(wid, state) == ["add"], 120, "the fullscreen request")
            window_manager("-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE", state)
            s.collector.signal("on-again")
            self.assertIsNone(value(s, "on-again"))
            time.sleep(1)
            self.assertEqual(requests.of(wid, state), ["add"], "already fullscreen: nothing asked")

            s.collector.signal("off")
            self.assertIsNone(value(s, "off"))
            s.wait_for(lambda: requests.of(wid, state) == ["add", "remove"], 120, "the request to leave fullscreen")
            window_manager("-remove", "_NET_WM_STATE")
            s.collector.signal("off-again")
            self.assertIsNone(value(s, "off-again"))
            s.collector.signal("unreadable")
            self.assertEqual(error(s, "unreadable"), "invalid args `on` for command `kr_set_fullscreen`: "
                                                     "invalid type: integer `1`, expected a boolean")
            time.sleep(1)
            self.assertEqual(requests.of(wid, state), ["add", "remove"], "not fullscreen: nothing asked")


class HubStateTest(unittest.TestCase):
    def test_a_drag_writes_the_window_state_once_after_it_pauses(self):
        with Session() as s:
            test_window_state.write_state(s, width=1300, height=850, x=100, y=50)
            state_file = s.config_dir / ".window-state.json"
            shell = start_suite(s)
            wid = s.main_window(shell)
            s.wait_for(lambda: s.window_geometry(wid)[:2] == (100, 50), 120, "the restored position")

            def version():
                try:
                    st = os.stat(state_file)
                    return st.st_ino, st.st_mtime_ns
                except FileNotFoundError:
                    return None

            # The window's first configure events at start-up save once too; let that pass.
            last, since = version(), time.monotonic()
            while time.monotonic() - since < 1.5:
                time.sleep(0.05)
                if version() != last:
                    last, since = version(), time.monotonic()

            # Twelve moves 0.15 s apart from one X connection: about two seconds of dragging.
            with FileWrites(state_file) as writes, Mover(s.display, wid) as mover:
                moves = []
                for i in range(1, 13):
                    moves.append(mover.move(100 + 10 * i, 50 + 5 * i))
                    time.sleep(0.15)
                writes.wait_after(moves[-1])
                state = test_window_state.saved_state(s)
                self.assertEqual((state["x"], state["y"]), (220, 110))
                self.assertEqual((state["width"], state["height"]), (1300, 850))
                # One more move: the shell saves again after it, and nothing came in between.
                moves.append(mover.move(240, 120))
                writes.wait_after(moves[-1])
                # And none later that the drag could have caused, however late it came.
                while time.time() < moves[-2] + 2.5:
                    time.sleep(0.05)
                saved = writes.times()
            self.assertEqual(test_window_state.saved_state(s)["x"], 240)

            # A busy machine may stretch a gap of the drag past the save delay, where a save is
            # then right: what the shell may do follows from the gaps the drag really had, on the
            # shell's clock for its writes (the file's time) and ours for the moves.
            report = (f"moves at {[round(m - moves[0], 2) for m in moves]} s, "
                      f"writes at {[round(w - moves[0], 2) for w in saved]} s")
            for at in saved:
                before = max((m for m in moves if m <= at), default=None)
                self.assertIsNotNone(before, "a save before the drag: " + report)
                self.assertGreaterEqual(at - before, SAVE_DELAY - CLOCK_STEP, "a save before the delay: " + report)
            for a, b in zip(moves, moves[1:] + [float("inf")]):
                self.assertLessEqual(len([at for at in saved if a <= at < b]), 1, "two saves in one pause: " + report)
            for last in moves[-2:]:
                self.assertTrue(any(last <= at < last + SAVE_DELAY + 5 for at in saved), report)


SAVE_DELAY = 0.7  # seconds without a move before the window state is saved
CLOCK_STEP = 0.011  # how far a file's time may lag the clock: the kernel stamps it from a coarse tick


class Mover:
    """Moves an X window from one connection, as a drag does, and says when each move was sent."""

    def __init__(self, display, wid):
        self.display, self.wid = display, int(wid)

    def __enter__(self):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(self.display.encode())
        if not self.dpy:
            raise AssertionError(f"cannot open {self.display}")
        return self

    def __exit__(self, *exc):
        self.x.XCloseDisplay(self.dpy)

    def move(self, x, y):
        """The wall-clock time just before the move went out: the shell cannot see it sooner."""
        sent = time.time()
        self.x.XMoveWindow(self.dpy, self.wid, x, y)
        self.x.XSync(self.dpy, 0)
        return sent


class FileWrites:
    """The modification times of each new version of a file that is replaced whole, watched every
    10 ms."""

    def __init__(self, path):
        self.path = path
        self.seen = []
        self.cond = threading.Condition()
        self.stop = threading.Event()

    def _version(self):
        try:
            st = os.stat(self.path)
            return st.st_ino, st.st_mtime_ns
        except FileNotFoundError:
            return None

    def __enter__(self):
        self.first = self._version()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def _watch(self):
        last = self.first
        while not self.stop.is_set():
            now = self._version()
            if now != last and now is not None:
                with self.cond:
                    self.seen.append(now[1] / 1e9)
                    self.cond.notify_all()
            last = now
            time.sleep(0.01)

    def times(self):
        with self.cond:
            return list(self.seen)

    def wait_after(self, moment, timeout=120):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(at >= moment for at in self.seen):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no write after {moment}; writes at {self.seen}")
                self.cond.wait(left)

if __name__ == "__main__":
    unittest.main()
