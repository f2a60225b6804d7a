"""An outside page in a popup of the hub loses its handle on the hub's window before its first
script: it can neither take the hub to about:blank, reload the app in it, run a javascript: URL in
it nor put a data: or blob: document of its own there, by the opener or by the window's name; the
hub keeps its state and keeps answering bridge calls and control requests."""

import unittest

from control_hub import Hub
from harness import Session
from test_trust_boundary import OutsideSite

ROUTES = ["about-blank", "app-page", "javascript", "data", "blob"]
HUB_NAME = "korrin-hub"


class OutsideOpenerTest(unittest.TestCase):
    def test_an_outside_popup_cannot_move_the_hub(self):
        with Session() as s:
            hub = Hub(s)
            self.addCleanup(hub.close)
            site = OutsideSite({"collector": s.collector.url, "hubName": HUB_NAME})
            self.addCleanup(site.close)
            hub.start()
            before = hub.run("state")
            self.assertTrue(hub.run("popup", url=f"{site.origin}/opener.html", name=HUB_NAME))
            outside = s.collector.wait("outside")
            self.assertEqual(outside["seen"], {"href": f"{site.origin}/opener.html", "opener": "null"}, outside)
            # Each try of the opener fails at once: there is no window to navigate.
            self.assertEqual(outside["byOpener"], {route: "TypeError" for route in ROUTES}, outside)
            # The hub's name finds nothing from outside; a new window from a popup is refused.
            self.assertEqual(outside["byName"], {route: "refused" for route in ROUTES}, outside)
            # The same page, still in memory, answers the bridge and a control request.
            self.assertEqual(hub.run("state"), dict(before, name=HUB_NAME))
            self.assertEqual(hub.call("info")["windowId"], "main")
            message = {"jsonrpc": "2.0", "id": 7, "method": "still-there"}
            status, _, body = hub.post("/control", message)
            self.assertEqual(status, 200, body)
            self.assertEqual(body["result"]["message"], message)
            self.assertEqual(s.collector.all("hijacked"), [])
            self.assertEqual(len(s.collector.all("ready")), 1, "the hub's page was loaded once")
            self.assertEqual(s.browser_urls(timeout=0), [], "no route went to the default browser")


if __name__ == "__main__":
    unittest.main()
