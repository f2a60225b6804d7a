"""Navigation rules of the main window: own pages stay, outside addresses go to the default browser."""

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
            self.assertEqual(s.browser_urls(timeout=10), ["https://example.org/outside?from=link"])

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

    def test_window_open_of_an_outside_url_goes_to_the_browser(self):
        with Session() as s:
            s.start_shell(root=s.web_root("basic", config={"mode": "window-open"}))
            self.assertEqual(s.collector.wait("opened"), {"outside": True, "own": True})
            self.assertEqual(s.browser_urls(timeout=10), ["https://example.org/popup"])

    def test_window_title_follows_the_page_but_not_an_empty_title(self):
        with Session() as s:
            titles = ["First page title", "", "Second page title"]
            shell = s.start_shell(root=s.web_root("basic", shell_json={"name": "Before"}, config={"mode": "title", "titles": titles}))
            wid = s.main_window(shell)
            self.assertEqual(s.window_title(wid), "Before")
            s.collector.wait("title-set", count=1)
            s.wait_for(lambda: s.window_title(wid) == "First page title", 10, "the first page title")
            s.collector.wait("title-set", count=2)
            time.sleep(0.5)
            self.assertEqual(s.window_title(wid), "First page title")
            s.collector.wait("title-set", count=3)
            s.wait_for(lambda: s.window_title(wid) == "Second page title", 10, "the second page title")


if __name__ == "__main__":
    unittest.main()
