"""Relays whose hub page reloads while they wait: each ends after its 120-second time-out with
"Internal error", and the reloaded page's own answers for them change nothing. Long by nature, so in a
file of its own that runs beside the others."""

import json
import threading
import time
import unittest

from control_hub import Hub, rpc_error
from harness import Session


class RelayTimeoutTest(unittest.TestCase):
    def test_a_reloaded_hub_page_leaves_its_relays_to_time_out(self):
        with Session() as s:
            hub = Hub(s)
            try:
                hub.start()
                hub.mode(kind="hold")
                results = {}

                def one(id, path, message, **extra):
                    start = time.monotonic()
                    status, headers, data = hub.request("POST", path, json.dumps(message).encode(),
                                                        hub.headers(**extra), timeout=200)
                    results[id] = (status, json.loads(data) if data else None, time.monotonic() - start)

                threads = [
                    threading.Thread(target=one, args=("r", "/control", {"jsonrpc": "2.0", "id": "r", "method": "m"})),
                    threading.Thread(target=one, args=("n", "/control", {"jsonrpc": "2.0", "method": "note"})),
                ]
                for t in threads:
                    t.start()
                hub.driver.wait_event("held", 2)
                hub.run("reload")
                s.collector.wait("ready", count=2)
                # The reloaded page answers the old relays by their ids (1 and 2, the first of this
                # shell): they were handed to the page before, not to it, and nothing changes.
                for old in (1, 2):
                    self.assertIsNone(hub.invoke("kr_control_reply", {
                        "id": old, "answer": {"jsonrpc": "2.0", "id": "r", "result": "from the reloaded page"}}))
                # The reloaded page listens again and answers new messages at once.
                hub.mode(kind="echo")
                status, _, body = hub.post("/control", {"jsonrpc": "2.0", "id": "new", "method": "m"})
                self.assertEqual((status, body["id"]), (200, "new"))
                for t in threads:
                    t.join(200)
                status, body, took = results["r"]
                self.assertEqual((status, body), (200, rpc_error("r", -32603, "Internal error")))
                self.assertGreater(took, 119)
                self.assertLess(took, 135)
                status, body, took = results["n"]
                self.assertEqual((status, body), (202, None))
                self.assertGreater(took, 119)
            finally:
                hub.close()


if __name__ == "__main__":
    unittest.main()
