"""The page bridge in the real shell: window.korrinDesktop as a page of the app sees it.

The fixture page (tests/fixtures/bridge) uses the bridge and reports what it finds. What the
bridge sends in each call is covered by the node tests in tests/js; here the page checks what it
can observe in the running shell: which groups the flags leave, the property attributes, the
reply of kr_info, how refusals reach the page, the launch-file queue and the frames.
"""

import json
import unittest
from pathlib import Path

from harness import Session

# The bridge's members and globals, which tests/js/bridge_test.mjs reads too.
SURFACE = json.loads((Path(__file__).resolve().parent.parent / "bridge_surface.json").read_text(encoding="utf-8"))
GLOBALS = SURFACE["globals"]
BASE_KEYS = SURFACE["base"]
MEMBERS = SURFACE["groups"]
INFO_KEYS = ["app", "name", "platform", "shell", "suite", "version", "windowId"]


def not_found(command):
    """How a refusal of the framework reaches the page through the bridge."""
    return {"name": "Error", "isError": True, "message": f"Command {command} not found", "code": "error"}


def not_allowed():
    return {"name": "Error", "isError": True, "code": "not_allowed",
            "message": "not_allowed: the app can reach only files you opened or saved, or folders you chose"}


class BridgeTest(unittest.TestCase):
    def run_page(self, session, shell_json=None):
        shell = session.start_shell(root=session.web_root("bridge", shell_json=shell_json))
        top = session.collector.wait("top")
        self.assertEqual(top, {"invoke": "function", "bridge": "object"}, shell.log())
        return shell

    def test_flags_choose_the_groups_and_info_reports_shell_json(self):
        defaults = {"app": "", "name": "", "platform": "linux", "shell": "0.4.0", "suite": False,
                    "version": "", "windowId": "main"}
        suite_only, account_only = ["windows", "control"], ["account", "cloud"]
        # (shell.json or None for no file, the groups it takes away from the bridge, reply of info())
        cases = [
            (None, suite_only, defaults),
            ({"account": False}, account_only + suite_only, defaults),
            ({"suite": True, "app": "plenark", "name": "Suite Hub", "version": "2.0.1"},
             [],
             dict(defaults, app="plenark", name="Suite Hub", suite=True, version="2.0.1")),
            ({"suite": True, "account": False, "app": "drafta", "version": "1.2.3"},
             account_only,
             dict(defaults, app="drafta", suite=True, version="1.2.3")),
        ]
        for shell_json, removed, info in cases:
            groups = [g for g in MEMBERS if g not in removed]
            with self.subTest(shell_json=shell_json), Session() as s:
                shell = self.run_page(s, shell_json)
                surface = s.collector.wait("surface")
                self.assertEqual(surface["keys"], BASE_KEYS + groups)
                self.assertEqual(surface["groups"], {g: {"members": MEMBERS[g], "frozen": True} for g in groups})
                for name in GLOBALS:
                    self.assertEqual(surface["properties"][name]["type"], "function", name)
                reply = s.collector.wait("info")
                self.assertEqual(reply, {"resolved": {"keys": INFO_KEYS, "value": info}})
                self.assertEqual(shell.terminate(), 0)

    def test_bridge_is_frozen_and_the_globals_are_hidden_and_fixed(self):
        with Session() as s:
            self.run_page(s)
            surface = s.collector.wait("surface")
            self.assertEqual(surface["version"], 1)
            self.assertTrue(surface["frozen"])
            self.assertEqual(surface["addMember"], "TypeError")
            for name in ["korrinDesktop", *GLOBALS]:
                with self.subTest(name=name):
                    self.assertEqual(surface["properties"][name], {
                        "type": "object" if name == "korrinDesktop" else "function",
                        "descriptor": {"writable": False, "enumerable": name == "korrinDesktop",
                                       "configurable": False},
                        "listed": name == "korrinDesktop",
                        "assign": "TypeError",
                        "remove": "TypeError",
                        "unchanged": True,
                    })

    def test_refusals_reach_the_page_as_errors_with_a_code(self):
        # The file commands refuse ungranted paths with their code word; commands not built yet are
        # refused by name; the others answer (without a feed the update status still answers).
        cases = [
            (None, {
                "stat": not_allowed(),
                "readFile": not_allowed(),
                "updates.status": {"resolved": {"available": False, "auto": False}},
                # The command's own refusal: the data view got through bytesOf and was sent.
                "writeFile with a data view": not_allowed(),
                "writeFile with a list": {"name": "TypeError", "isError": True,
                                          "message": "writeFile needs bytes (Uint8Array)", "code": "absent"},
                "writeFile with a string": {"name": "TypeError", "isError": True,
                                            "message": "writeFile needs bytes (Uint8Array)", "code": "absent"},
                "__ipcInvoke of an unknown name": {"resolved": {"type": "string",
                                                                "value": "Command kr_no_such_command not found"}},
                # No token is stored in this session: the status says so.
                "account.status": {"resolved": {"state": "signed_out", "user": None, "code": None,
                                                "verificationUri": None, "expiresAt": None, "reason": None,
                                                "message": None}},
                # The proxy's own refusal: the path is not the sync API's.
                "cloud.request": {"name": "Error", "isError": True, "code": "not_allowed",
                                  "message": "not_allowed: only the sync API"},
            }),
            # The control group is there in the suite and answers through the bridge.
            ({"suite": True, "account": False}, {
                "control.server": {"resolved": {"running": False}},
            }),
        ]
        for shell_json, expected in cases:
            with self.subTest(shell_json=shell_json), Session() as s:
                self.run_page(s, shell_json)
                got = s.collector.wait("rejections")
                for label, outcome in expected.items():
                    self.assertEqual(got.get(label), outcome, label)

    def test_launch_files_queue_until_the_page_listens(self):
        with Session() as s:
            self.run_page(s)
            self.assertEqual(s.collector.wait("open-files"), [
                {"when": "queued", "list": ["/home/a/one.dxf"]},
                {"when": "queued", "list": ["/home/a/two.dxf", "/home/a/three.dxf"]},
                {"when": "direct", "list": ["/home/a/four.dxf"]},
                {"when": "again", "list": ["/home/a/five.dxf"]},
            ])

    def test_frames_of_the_page_get_no_bridge(self):
        with Session() as s:
            self.run_page(s)
            self.assertEqual(s.collector.wait("inline-frame"), {
                "invoke": "undefined", "bridge": "undefined", "globals": ["undefined"] * 4})
            self.assertEqual(s.collector.wait("frame"), {
                "nested": True, "sameOrigin": True, "invoke": "undefined", "bridge": "undefined",
                "flags": "undefined", "globals": ["undefined"] * 4})

    def test_refusals_of_the_bridges_own_sends_stay_out_of_the_page(self):
        with Session() as s:
            self.run_page(s)
            self.assertEqual(s.collector.wait("unhandled"), [])


if __name__ == "__main__":
    unittest.main()
