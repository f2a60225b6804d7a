"""Navigation rules of the main window: own pages stay, outside addresses go to the default browser."""

import json
import subprocess
import threading
import time
import unittest

from harness import Session


class NavigationTest(unittest.TestCase):
    def test_outside_link_opens_the_browser_and_the_page_stays(self):
        with Session() as s:
            s.start_shell(root=s.web_root("basic", config={"mode": "outside-link"}))
            before = s.collector.wait("ready")
            after = s.collector.wait("after-click")
            self.assertEqual(after["href"], "korrin://localhost/index.html")
            self.assertEqual(after["history"], before["history"], "the page's history does not change")
            self.assertEqual(s.browser_urls(timeout=120), ["https://example.org/outside?from=link"])

    def test_own_link_loads_in_the_window_with_the_flags(self):
        with Session() as s:
            s.start_shell(root=s.web_root("basic", config={"mode": "own-link"}))
            second = s.collector.wait("second")
            self.assertEqual(second["href"], "korrin://localhost/second.html")
            self.assertEqual(second["flags"], {"account": True, "suite": False})
            self.assertEqual(s.browser_urls(), [])

    def test_about_data_and_blob_frames_load_in_the_page(self):
        with Session() as s:
            s.start_shell(root=s.web_root("basic", config={"mode": "frames"}))
            frames = s.collector.wait("frames")
            self.assertEqual(frames["about"], "about:blank")
            self.assertTrue(frames["data"].startswith("data:") or "SecurityError" in frames["data"], frames["data"])
            self.assertTrue(frames["blob"].startswith("blob:korrin://localhost/"), frames["blob"])
            self.assertEqual(s.browser_urls(), [])

    def test_window_open_of_an_own_url_opens_a_popup_without_the_bridge(self):
        with Session() as s:
            shell = s.start_shell(root=s.web_root("basic", shell_json={"name": "Opener"},
                                                  config={"mode": "window-open", "popup": "popup.html"}))
            self.assertEqual(s.collector.wait("opened"), {"outside": True, "own": True})
            popup = s.collector.wait("popup")
            self.assertEqual(popup["href"], "korrin://localhost/popup.html")
            self.assertTrue(popup["hasOpener"], "the popup is tied to its opener")
            self.assertEqual((popup["bridge"], popup["flags"]), ("undefined", "undefined"))
            self.assertEqual(popup["kr_info"], "no invoke function", "a popup's page reaches no command")
            self.assertEqual(s.browser_urls(timeout=120), ["https://example.org/popup"])
            windows = s.wait_for(lambda: len(s.window_ids(shell.pid)) == 2 and s.window_ids(shell.pid), 120, "the popup")
            titles = sorted(s.window_title(w) for w in windows)
            self.assertEqual(titles, ["Opener", "Opener"], "the popup starts with the opener's title")
            s.collector.signal("close")
            self.assertTrue(s.collector.wait("closed"))
            s.wait_for(lambda: len(s.window_ids(shell.pid)) == 1, 120, "the popup to close")

    def test_popup_takes_the_size_and_place_its_page_asks_for(self):
        # (features, expected X geometry): a visible place is kept. WebKit itself pulls a place off
        # every monitor back to the screen's edge before the shell sees it, so such a popup ends at
        # the edge; the centring rule for places that do arrive off-screen is a unit test.
        cases = [
            ("width=500,height=400,left=100,top=80", (100, 80, 500, 400)),
            ("width=500,height=400,left=5000,top=3000", (1920 - 500, 1080 - 400, 500, 400)),
        ]
        for features, geometry in cases:
            with self.subTest(features=features), Session() as s:
                shell = s.start_shell(root=s.web_root("basic", config={
                    "mode": "window-open", "popup": "popup.html#titled", "features": features}))
                s.collector.wait("popup")
                popup = s.wait_for(lambda: [w for w in s.window_ids(shell.pid) if s.window_title(w) == "Popup page"],
                                   10, "the popup's own title")[0]
                s.wait_for(lambda: s.window_geometry(popup) == geometry, 10, f"geometry {geometry}")

    def test_window_title_follows_the_page_but_not_an_empty_title(self):
        with Session() as s:
            titles = ["First page title", "", "Second page title"]
            shell = s.start_shell(root=s.web_root("basic", shell_json={"name": "Before"}, config={"mode": "title", "titles": titles}))
            wid = s.main_window(shell)
            with TitleSpy(s.display, wid) as spy:
                spy.wait_for(["Before"])
                s.collector.signal("title-0")
                spy.wait_for(["Before", "First page title"])
                # Reports travel on connections of their own, so the next one is asked for only
                # once this one has arrived: otherwise the two may land in either order.
                self.assertEqual(s.collector.wait("title-set", count=1), "First page title")
                s.collector.signal("title-1")
                self.assertEqual(s.collector.wait("title-set", count=2), "")
                s.collector.signal("title-2")
                # The window's title changes in the order the page's titles come, so the empty one
                # would show before the third: the third title must be the very next change.
                spy.wait_for(["Before", "First page title", "Second page title"])
                self.assertEqual(s.window_title(wid), "Second page title")


class TitleSpy:
    """Every value the window's _NET_WM_NAME takes, in order, as `xprop -spy` prints them; one
    line per change, so a change to the same text shows as a repeat."""

    def __init__(self, display, wid):
        self.args = ["xprop", "-display", display, "-spy", "-id", wid, "-notype", "_NET_WM_NAME"]
        self.values = []
        self.cond = threading.Condition()

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def _read(self):
        for line in self.proc.stdout:
            _, _, value = line.partition(" = ")
            with self.cond:
                self.values.append(json.loads(value) if value.startswith('"') else value.strip())
                self.cond.notify_all()

    def wait_for(self, expected, timeout=120):
        """Waits until the window has had as many titles as `expected` and asserts they are those."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.values) < len(expected):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            if self.values != expected:
                raise AssertionError(f"window titles {self.values}, expected {expected}")

if __name__ == "__main__":
    unittest.main()
