"""A real MCP session from the official MCP TypeScript SDK client (its Streamable HTTP client
transport, with the Bearer header) through the control endpoint to a fixture hub page that
implements initialize, tools/list and tools/call through control.onRequest."""

import json
import os
import subprocess
import unittest
from pathlib import Path

from control_hub import Hub
from harness import Session

REPO = Path(__file__).resolve().parents[2]
NPM = Path(os.environ.get("KORRIN_NPM") or REPO / "build" / "npm")
CLIENT = REPO / "tests" / "mcp" / "client.mjs"


class McpSdkClientTest(unittest.TestCase):
    def test_a_whole_session_through_the_official_client(self):
        if not (NPM / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
            raise AssertionError(f"the MCP SDK is not installed in {NPM}: run scripts/install-npm-deps.sh")
        with Session() as s:
            hub = Hub(s)
            try:
                info = hub.start()
                hub.mode(kind="mcp", report=True)
                run = subprocess.run(["node", str(CLIENT), str(NPM), info["url"], info["token"]],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                # Split at line feeds only: the answer holds a U+2028, which splitlines() splits at too.
                seen = json.loads(run.stdout.strip().split("\n")[-1])
                session = seen["sessionId"]
                self.assertRegex(session, r"^[0-9a-f]{32}$")
                self.assertEqual(seen["server"], {"name": "fixture-hub", "version": "1.0.0"})
                self.assertIn("tools", seen["capabilities"])
                self.assertEqual([t["name"] for t in seen["tools"]["tools"]], ["echo"])
                self.assertEqual(seen["called"]["content"],
                                 [{"type": "text", "text": 'hello "hub" \u2028 caf\u00e9 (32)'}])
                self.assertEqual(seen["unknown"]["code"], -32602)
                self.assertIsNone(seen["endedSessionId"])

                # The page saw every message of the session, in order, all under the one session.
                relayed = [e for e in hub.driver.events.get("relay", [])]
                self.assertEqual([e["message"]["method"] for e in relayed],
                                 ["initialize", "notifications/initialized", "tools/list", "tools/call", "tools/call"])
                self.assertEqual({e["session"]["id"] for e in relayed}, {session})
                self.assertEqual(hub.driver.wait_event("initialized"), {"session": {"id": session}})
                # The client ended its session with DELETE.
                self.assertIs(hub.call("control.dropSession", session), False)
            finally:
                hub.close()


if __name__ == "__main__":
    unittest.main()
