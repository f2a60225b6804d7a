"""The local control endpoint over real loopback HTTP, against the real shell in suite mode on a
fixture hub page: the checks on every request in their order, the sessions of /mcp and /control,
the relay to the page and back, and the hub's control commands."""

import json
import os
import signal
import socket
import threading
import time
import unittest

from control_hub import Hub, HubError, close_window, header, rpc_error, thread_stopped
from harness import Session

TOKEN_MESSAGE = "A valid token is needed (Authorization: Bearer \u2026)"
BIG = 4 * 1024 * 1024


def request_message(id=1, method="tools/list", **params):
    message = {"jsonrpc": "2.0", "id": id, "method": method}
    if params:
        message["params"] = params
    return message


def exactly(size):
    """A JSON object of exactly `size` bytes."""
    head = b'{"jsonrpc":"2.0","id":1,"method":"big","params":{"pad":"'
    tail = b'"}}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def children(pid):
    """The ids of a process's children, from /proc."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(child) for child in f.read().split()]
    return found


def process_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


class InThread:
    """Runs one request on a thread of its own, so that the test can answer it from the page."""

    def __init__(self, fn, *args, **kwargs):
        self.result = None
        self.error = None
        self.done = threading.Event()

        def run():
            try:
                self.result = fn(*args, **kwargs)
            except Exception as e:  # noqa: BLE001  (handed to the test)
                self.error = e
            self.done.set()

        threading.Thread(target=run, daemon=True).start()

    def get(self, timeout=120):
        if not self.done.wait(timeout):
            raise AssertionError("the request was not answered in time")
        if self.error:
            raise self.error
        return self.result


class ControlEndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session().__enter__()
        cls.hub = Hub(cls.session)
        cls.hub.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.hub.call("control.stop")
        finally:
            cls.hub.close()
            cls.session.__exit__(None, None, None)

    def setUp(self):
        self.hub.mode(kind="echo")

    def raw(self, method, path, headers, body=None):
        status, got_headers, data = self.hub.request(method, path, body, headers)
        return status, got_headers, (json.loads(data) if data else None)

    def valid(self, **changes):
        headers = self.hub.headers()
        for name, value in changes.items():
            name = name.replace("_", "-")
            if value is None:
                headers.pop(name, None)
            else:
                headers[name] = value
        return headers

    def assert_refusal(self, answer, status, code, message, id=None, extra=None):
        got_status, got_headers, body = answer
        self.assertEqual(got_status, status, body)
        self.assertEqual(body, rpc_error(id, code, message))
        self.assertEqual([name for name, _ in got_headers][:3],
                         ["Cache-Control", "X-Content-Type-Options", "Content-Type"])
        self.assertEqual(header(got_headers, "Cache-Control"), "no-store")
        self.assertEqual(header(got_headers, "X-Content-Type-Options"), "nosniff")
        self.assertEqual(header(got_headers, "Content-Type"), "application/json")
        for name, value in (extra or {}).items():
            self.assertEqual(header(got_headers, name), value, name)

    # --- the checks, in their order ---

    def test_every_refusal_in_its_order(self):
        port = self.hub.port
        msg = json.dumps(request_message()).encode()
        bad_host = self.valid(Host="example.com")
        allow_mcp, allow_control = {"Allow": "POST, DELETE"}, {"Allow": "POST"}
        cases = [
            # 1: the size comes first, even before the host.
            ("4 MiB and one byte", "POST", "/control", bad_host, exactly(BIG + 1),
             413, -32000, "Too large", {"Connection": "close"}),
            # 2: the host.
            ("no host", "POST", "/control", self.valid(Host=None), msg, 403, -32000, "Forbidden host", {}),
            ("localhost without port", "POST", "/control", self.valid(Host="localhost"), msg,
             403, -32000, "Forbidden host", {}),
            ("another port", "POST", "/control", self.valid(Host=f"127.0.0.1:{port + 1}"), msg,
             403, -32000, "Forbidden host", {}),
            ("a rebinding name", "POST", "/control", self.valid(Host=f"evil.example:{port}"), msg,
             403, -32000, "Forbidden host", {}),
            ("a bad host before the origin", "POST", "/nowhere", dict(bad_host, Origin="https://x"), msg,
             403, -32000, "Forbidden host", {}),
            # 3: any Origin, before the path and the token.
            ("origin with token", "POST", "/mcp", self.valid(Origin="https://evil.example"), msg,
             403, -32000, "Requests from web pages are refused", {}),
            ("empty origin without token", "POST", "/nowhere", self.valid(Origin="", Authorization=None), msg,
             403, -32000, "Requests from web pages are refused", {}),
            ("a browser's preflight", "OPTIONS", "/mcp", {"Host": f"127.0.0.1:{port}", "Origin": "null"}, None,
             403, -32000, "Requests from web pages are refused", {}),
            # 4: the path, before the token.
            ("another path", "POST", "/other", self.valid(Authorization=None), msg, 404, -32000, "Not found", {}),
            ("trailing slash", "POST", "/mcp/", self.valid(), msg, 404, -32000, "Not found", {}),
            ("other case", "POST", "/MCP", self.valid(), msg, 404, -32000, "Not found", {}),
            # 5: the token, before the query.
            ("no token", "POST", "/mcp?x=1", self.valid(Authorization=None), msg,
             401, -32000, TOKEN_MESSAGE, {"WWW-Authenticate": 'Bearer realm="Korrin Plenark"'}),
            ("small b", "POST", "/control", self.valid(Authorization="bearer " + self.hub.token), msg,
             401, -32000, TOKEN_MESSAGE, {}),
            ("token one short", "POST", "/control", self.valid(Authorization="Bearer " + self.hub.token[:-1]), msg,
             401, -32000, TOKEN_MESSAGE, {}),
            ("token with one more", "POST", "/control", self.valid(Authorization="Bearer " + self.hub.token + "x"),
             msg, 401, -32000, TOKEN_MESSAGE, {}),
            ("last byte differs", "POST", "/control",
             self.valid(Authorization="Bearer " + self.hub.token[:-1] + ("A" if self.hub.token[-1] != "A" else "B")),
             msg, 401, -32000, TOKEN_MESSAGE, {}),
            ("another scheme", "POST", "/control", self.valid(Authorization="Basic " + self.hub.token), msg,
             401, -32000, TOKEN_MESSAGE, {}),
            # 6: a query, also an empty one.
            ("query", "POST", "/mcp?x=1", self.valid(), msg, 400, -32000, "No query strings", {}),
            ("empty query", "POST", "/control?", self.valid(), msg, 400, -32000, "No query strings", {}),
            # 7: GET.
            ("GET /mcp", "GET", "/mcp", self.valid(), None, 405, -32000,
             "No event stream here: POST JSON-RPC messages", allow_mcp),
            ("GET /control", "GET", "/control", self.valid(), None, 405, -32000,
             "No event stream here: POST JSON-RPC messages", allow_control),
            # 8: DELETE on /mcp.
            ("DELETE without session", "DELETE", "/mcp", self.valid(), None, 404, -32000, "No such session", {}),
            ("DELETE unknown session", "DELETE", "/mcp", self.valid(Mcp_Session_Id="0" * 32), None,
             404, -32000, "No such session", {}),
            # 9: any other method.
            ("DELETE /control", "DELETE", "/control", self.valid(), None, 405, -32000, "POST only", allow_control),
            ("PUT /mcp", "PUT", "/mcp", self.valid(), msg, 405, -32000, "POST only", allow_mcp),
            ("OPTIONS without origin", "OPTIONS", "/control", self.valid(), None, 405, -32000, "POST only",
             allow_control),
            # 10: the content type.
            ("no content type", "POST", "/control", self.valid(Content_Type=None), msg,
             415, -32000, "Content-Type must be application/json", {}),
            ("json and a letter", "POST", "/control", self.valid(Content_Type="application/jsonx"), msg,
             415, -32000, "Content-Type must be application/json", {}),
            ("text", "POST", "/control", self.valid(Content_Type="text/plain"), msg,
             415, -32000, "Content-Type must be application/json", {}),
            # 11 to 13: the body.
            ("empty body", "POST", "/control", self.valid(), b"", 400, -32700, "Parse error", {}),
            ("broken JSON", "POST", "/control", self.valid(), b'{"id":1', 400, -32700, "Parse error", {}),
            ("invalid UTF-8", "POST", "/control", self.valid(), b'{"id":"\xff\xfe"}', 400, -32700, "Parse error", {}),
            ("too deep", "POST", "/control", self.valid(), b'{"a":' + b"[" * 5000 + b"]" * 5000 + b"}",
             400, -32700, "Parse error", {}),
            ("batch", "POST", "/control", self.valid(), b"[]", 400, -32600, "Batches are not supported", {}),
            ("text body", "POST", "/control", self.valid(), b'"hello"', 400, -32600, "Invalid request", {}),
            ("number body", "POST", "/control", self.valid(), b"42", 400, -32600, "Invalid request", {}),
            ("null body", "POST", "/control", self.valid(), b"null", 400, -32600, "Invalid request", {}),
        ]
        for name, method, path, headers, body, status, code, message, extra in cases:
            with self.subTest(name):
                self.assert_refusal(self.raw(method, path, headers, body), status, code, message, None, extra)
        # 14 and 15 carry the request's id.
        self.assert_refusal(self.raw("POST", "/mcp", self.valid(), json.dumps(request_message(id=5)).encode()),
                            400, -32000, "Mcp-Session-Id is required (initialize first)", 5)
        self.assert_refusal(self.raw("POST", "/mcp", self.valid(Mcp_Session_Id="f" * 32),
                                     json.dumps(request_message(id="x")).encode()),
                            404, -32000, "This session has ended; initialize again", "x")

    def test_what_passes_the_checks(self):
        port = self.hub.port
        msg = json.dumps(request_message(id=9)).encode()
        passing = [
            ("host in capitals", self.valid(Host=f"LOCALHOST:{port}")),
            ("host 127.0.0.1", self.valid(Host=f"127.0.0.1:{port}")),
            ("json in capitals with charset", self.valid(Content_Type="APPLICATION/JSON; charset=utf-8")),
            ("json and a blank", self.valid(Content_Type="application/json ; x")),
        ]
        for name, headers in passing:
            with self.subTest(name):
                status, _, body = self.raw("POST", "/control", headers, msg)
                self.assertEqual(status, 200, body)
                self.assertEqual(body["id"], 9)
        status, _, body = self.raw("post", "/control", self.valid(), msg)
        self.assertEqual(status, 200, body)
        # Exactly 4 MiB is read and parsed.
        status, _, body = self.raw("POST", "/control", self.valid(), exactly(BIG))
        self.assertEqual(status, 200)
        self.assertEqual(len(body["result"]["message"]["params"]["pad"]), BIG - 59)

    def test_messages_reach_the_page_unchanged(self):
        text = 'quote " backslash \\ line\nfeed\r\ttab \u2028\u2029 caf\u00e9 \U0001F600 </script>'
        message = {"jsonrpc": "2.0", "id": "r-1", "method": "say", "params": {"text": text, "z": [1, {"b": 2, "a": 1}]}}
        status, headers, body = self.hub.post("/control", message, X_Korrin_Session="agent \u00e9-1!")
        self.assertEqual(status, 200)
        self.assertIsNone(header(headers, "Mcp-Session-Id"))
        self.assertEqual(body["result"], {"message": message, "session": {"id": "control:agent-1"}})
        self.assertEqual(body["id"], "r-1")
        # A "__proto__" key is a member for the page as for the shell, never the message's prototype.
        odd = {"__proto__": {"method": "tools/call", "id": 0}, "jsonrpc": "2.0", "id": "r-2", "method": "say"}
        status, _, body = self.hub.post("/control", odd)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["result"]["message"], odd)
        # A leading byte-order mark is read past, and of a repeated key the last one counts, for the
        # page as for the shell.
        raw = b'\xef\xbb\xbf{"jsonrpc":"2.0","id":"r-3","method":"say","n":1,"n":2}'
        status, _, body = self.raw("POST", "/control", self.valid(), raw)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["result"]["message"], {"jsonrpc": "2.0", "id": "r-3", "method": "say", "n": 2})

    def test_the_page_gets_the_shells_own_text_with_members_in_byte_order(self):
        # The client's members in its own order and spacing; the page's message has those of every
        # object, nested ones and those inside arrays too, in ascending byte order of their keys.
        raw = ('{ "params" : {"z": 1, "\u00e9": {"y": [ {"b": 1, "a": 2} ], "x": null}, "B": true, "ab": "s",'
               ' "a": [3, 1]}, "method": "say", "jsonrpc": "2.0", "id": "o-1" }\n').encode()
        self.hub.mode(kind="echo", report=True)
        before = self.hub.driver.event_count("relay")
        status, _, body = self.raw("POST", "/control", self.valid(), raw)
        self.assertEqual(status, 200, body)
        seen = self.hub.driver.wait_event("relay", before + 1)["message"]
        self.assertEqual(json.dumps(seen, ensure_ascii=False, separators=(",", ":")),
                         '{"id":"o-1","jsonrpc":"2.0","method":"say",'
                         '"params":{"B":true,"a":[3,1],"ab":"s","z":1,"\u00e9":{"x":null,"y":[{"a":2,"b":1}]}}}')

    def test_bytes_after_the_message_are_a_parse_error(self):
        request = b'{"jsonrpc":"2.0","id":1,"method":"m"}'
        note = b'{"jsonrpc":"2.0","method":"n"}'
        cases = [
            ("a NUL and more", request + b"\0garbage"),
            ("a NUL alone", request + b"\0"),
            ("a NUL after a blank", request + b" \0"),
            ("a NUL before the value", b"\0" + request),
            ("a letter", request + b" x"),
            ("a second value", request + b"{}"),
            ("a notification and a NUL", note + b"\0{}"),
            ("a notification and a letter", note + b"x"),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.assert_refusal(self.raw("POST", "/control", self.valid(), body), 400, -32700, "Parse error")
        # White space after the value is JSON.
        status, _, body = self.raw("POST", "/control", self.valid(), request + b" \r\n\t")
        self.assertEqual((status, body["id"]), (200, 1))

    def test_answers_the_shell_cannot_take_fail_the_request_at_once(self):
        cases = [
            ("a lone surrogate", dict(kind="table", answers={"m": {"jsonrpc": "2.0", "result": "\ud83d"}})),
            ("deeper than the reader goes", dict(kind="shaped", depth=4095)),
            ("a reply text over 64 MiB", dict(kind="shaped", bytes=64 * 1024 * 1024)),
        ]
        for name, mode in cases:
            with self.subTest(name):
                self.hub.mode(**mode)
                start = time.monotonic()
                status, _, body = self.hub.post("/control", request_message(id=name, method="m"))
                took = time.monotonic() - start
                self.assertEqual((status, body), (200, rpc_error(name, -32603, "Internal error")))
                self.assertLess(took, 20, f"{name}: answered after {took:.1f} s")
        # The deepest answer that is taken: its result nests one level less.
        self.hub.mode(kind="shaped", depth=4094)
        status, _, data = self.hub.request("POST", "/control", json.dumps(request_message(id="deep")).encode())
        self.assertEqual(status, 200)
        self.assertTrue(data.startswith(b'{"id":"deep","jsonrpc":"2.0","result":[['), data[:80])
        self.assertEqual(data.count(b"["), 4094)

    # --- sessions ---

    def initialize(self, **extra):
        status, headers, body = self.hub.post("/mcp", request_message(id=0, method="initialize"), **extra)
        self.assertEqual(status, 200, body)
        session = header(headers, "Mcp-Session-Id")
        self.assertRegex(session, r"^[0-9a-f]{32}$")
        return session, body

    def test_mcp_session_lifecycle(self):
        session, body = self.initialize(Mcp_Session_Id="ignored")
        self.assertEqual(body["result"]["session"], {"id": session})
        status, headers, body = self.hub.post("/mcp", request_message(id=2), Mcp_Session_Id=session)
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Mcp-Session-Id"), session)
        self.assertEqual(body["result"]["session"], {"id": session})
        status, headers, data = self.hub.request("DELETE", "/mcp", None, self.hub.headers(Mcp_Session_Id=session))
        self.assertEqual((status, data), (204, b""))
        self.assertIsNone(header(headers, "Content-Type"))
        self.assertIsNone(header(headers, "Content-Length"))
        self.assert_refusal(self.raw("DELETE", "/mcp", self.valid(Mcp_Session_Id=session)), 404, -32000,
                            "No such session")
        self.assert_refusal(self.raw("POST", "/mcp", self.valid(Mcp_Session_Id=session),
                                     json.dumps(request_message(id=3)).encode()),
                            404, -32000, "This session has ended; initialize again", 3)

    def test_control_session_names(self):
        for name, value in [("no header", None), ("empty", ""), ("punctuation", "!!! ... ///")]:
            with self.subTest(name):
                extra = {} if value is None else {"X_Korrin_Session": value}
                _, _, body = self.hub.post("/control", request_message(), **extra)
                self.assertEqual(body["result"]["session"], {"id": "control:control"})
        _, _, body = self.hub.post("/control", request_message(), X_Korrin_Session="x" * 80)
        self.assertEqual(body["result"]["session"], {"id": "control:" + "x" * 64})
        # Two clients of one name share the session; dropping it ends it for both.
        self.hub.post("/control", request_message(), X_Korrin_Session="shared")
        self.hub.post("/control", request_message(), X_Korrin_Session="shared")
        self.assertIs(self.hub.call("control.dropSession", "control:shared"), True)
        self.assertIs(self.hub.call("control.dropSession", "control:shared"), False)
        self.assertIs(self.hub.call("control.dropSession", "nothing"), False)

    def test_initialize_on_control_makes_no_mcp_session(self):
        self.hub.mode(kind="table", answers={"initialize": {"jsonrpc": "2.0", "error": {"code": -32600, "message": "no"}}})
        status, headers, body = self.hub.post("/control", request_message(method="initialize"), X_Korrin_Session="init")
        self.assertEqual(status, 200)
        self.assertIsNone(header(headers, "Mcp-Session-Id"))
        self.assertEqual(body["error"]["code"], -32600)
        # An error other than -32002 leaves the named session.
        self.assertIs(self.hub.call("control.dropSession", "control:init"), True)

    def test_eviction_at_32_sessions(self):
        self.hub.call("control.newToken")  # an empty table to start from
        self.hub.token = self.hub.call("control.server")["token"]
        self.hub.post("/control", request_message(), X_Korrin_Session="first")
        time.sleep(0.01)
        mcp = []
        for _ in range(31):
            mcp.append(self.initialize()[0])
        # The 33rd session ends the oldest, a /control one.
        mcp.append(self.initialize()[0])
        # /control requests grow the table past 32 without ending any session.
        for name in ("c1", "c2", "c3"):
            self.hub.post("/control", request_message(), X_Korrin_Session=name)
        # Each initialize still ends exactly one, the oldest: now the first /mcp session.
        mcp.append(self.initialize()[0])
        alive = [s for s in mcp + ["control:first", "control:c1", "control:c2", "control:c3"]
                 if self.hub.call("control.dropSession", s)]
        self.assertEqual(len(alive), 35)
        self.assertNotIn("control:first", alive)
        self.assertNotIn(mcp[0], alive)

    def test_new_token_ends_every_session_and_refuses_the_old_token(self):
        session, _ = self.initialize()
        self.hub.post("/control", request_message(), X_Korrin_Session="keep")
        old = self.hub.token
        new = self.hub.call("control.newToken")
        self.assertRegex(new, r"^[A-Za-z0-9_-]{43}$")
        self.assertNotEqual(new, old)
        self.assertEqual(self.hub.call("control.server")["token"], new)
        self.assert_refusal(self.raw("POST", "/control", self.valid(), json.dumps(request_message()).encode()),
                            401, -32000, TOKEN_MESSAGE)
        self.hub.token = new
        self.assert_refusal(self.raw("POST", "/mcp", self.valid(Mcp_Session_Id=session),
                                     json.dumps(request_message(id=4)).encode()),
                            404, -32000, "This session has ended; initialize again", 4)
        self.assertIs(self.hub.call("control.dropSession", "control:keep"), False)

    def test_drop_session_ends_an_mcp_session(self):
        session, _ = self.initialize()
        self.assertIs(self.hub.call("control.dropSession", session), True)
        self.assert_refusal(self.raw("POST", "/mcp", self.valid(Mcp_Session_Id=session),
                                     json.dumps(request_message(id=1)).encode()),
                            404, -32000, "This session has ended; initialize again", 1)

    # --- the page's answers ---

    def test_answers_of_the_page(self):
        ended = {"jsonrpc": "2.0", "error": {"code": -32002, "message": "bye"}}
        self.hub.mode(kind="table", answers={"bye": ended, "nothing": None})
        session, _ = self.initialize()
        status, _, body = self.hub.post("/mcp", request_message(id=7, method="nothing"), Mcp_Session_Id=session)
        self.assertEqual((status, body), (200, rpc_error(7, -32603, "No answer")))
        status, headers, body = self.hub.post("/mcp", request_message(id=8, method="bye"), Mcp_Session_Id=session)
        self.assertEqual(status, 200)
        self.assertEqual(body, dict(ended, id=8))
        self.assertEqual(header(headers, "Mcp-Session-Id"), session)
        self.assert_refusal(self.raw("POST", "/mcp", self.valid(Mcp_Session_Id=session),
                                     json.dumps(request_message(id=9)).encode()),
                            404, -32000, "This session has ended; initialize again", 9)
        # -32002 on /control ends the named session too.
        self.hub.post("/control", request_message(method="bye"), X_Korrin_Session="short")
        self.assertIs(self.hub.call("control.dropSession", "control:short"), False)

    def test_initialize_answered_with_an_error_or_null(self):
        self.hub.mode(kind="table", answers={"initialize": {"jsonrpc": "2.0", "error": {"code": 1, "message": "no"}}})
        status, headers, body = self.hub.post("/mcp", request_message(id=1, method="initialize"))
        self.assertEqual(status, 200)
        self.assertEqual(body["error"], {"code": 1, "message": "no"})
        removed = header(headers, "Mcp-Session-Id")
        self.assertRegex(removed, r"^[0-9a-f]{32}$")
        self.assertIs(self.hub.call("control.dropSession", removed), False)
        self.hub.mode(kind="null")
        status, headers, body = self.hub.post("/mcp", request_message(id=2, method="initialize"))
        self.assertEqual((status, body), (200, rpc_error(2, -32603, "No answer")))
        self.assertIs(self.hub.call("control.dropSession", header(headers, "Mcp-Session-Id")), True)

    def test_a_listener_that_throws_answers_internal_error(self):
        self.hub.mode(kind="throw")
        status, _, body = self.hub.post("/control", request_message(id="t"))
        self.assertEqual((status, body), (200, rpc_error("t", -32603, "Internal error")))

    def test_a_hub_without_a_listener_is_answered_at_once(self):
        self.hub.mode(kind="none")
        start = time.monotonic()
        status, _, body = self.hub.post("/control", request_message(id=11))
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual((status, body), (200, rpc_error(11, -32603, "Plenark's hub is not listening")))
        status, _, data = self.hub.request("POST", "/control", json.dumps({"jsonrpc": "2.0", "method": "n"}).encode())
        self.assertEqual((status, data), (202, b""))

    def test_notifications_are_answered_202_after_the_relay(self):
        session, _ = self.initialize()
        self.hub.mode(kind="hold")
        # Counted before the request goes: its own report may come before this thread looks.
        before = self.hub.driver.event_count("held")
        note = InThread(self.hub.request, "POST", "/mcp",
                        json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}).encode(),
                        self.hub.headers(Mcp_Session_Id=session))
        held = self.hub.driver.wait_event("held", before + 1)
        self.assertEqual(held["message"]["method"], "notifications/initialized")
        time.sleep(0.5)
        self.assertFalse(note.done.is_set(), "202 went out before the page answered")
        self.hub.release("notifications/initialized", None)
        status, headers, data = note.get()
        self.assertEqual((status, data), (202, b""))
        self.assertEqual(header(headers, "Mcp-Session-Id"), session)
        # A response that the client sends (an id, no method) is relayed and answered 202 too.
        self.hub.mode(kind="echo")
        status, _, data = self.hub.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": 3, "result": {}}).encode(),
                                           self.hub.headers(Mcp_Session_Id=session))
        self.assertEqual((status, data), (202, b""))

    def test_two_relays_answered_out_of_order(self):
        self.hub.mode(kind="hold")
        first_held = self.hub.driver.event_count("held")
        a = InThread(self.hub.post, "/control", request_message(id="a"))
        self.hub.driver.wait_event("held", first_held + 1)
        b = InThread(self.hub.post, "/control", request_message(id="b"))
        self.hub.driver.wait_event("held", first_held + 2)
        self.hub.release("b", {"jsonrpc": "2.0", "id": "b", "result": "second"})
        self.assertEqual(b.get()[2]["result"], "second")
        self.assertFalse(a.done.is_set())
        self.hub.release("a", {"jsonrpc": "2.0", "id": "a", "result": "first"})
        self.assertEqual(a.get()[2]["result"], "first")

    def test_reply_arguments_and_ids_that_are_not_pending(self):
        self.assertIsNone(self.hub.invoke("kr_control_reply", {"id": 999999}))
        self.assertIsNone(self.hub.invoke("kr_control_reply", {"id": 999999, "answer": {"x": 1}, "missing": True}))
        for bad in (-1, "1", 1.5):
            with self.subTest(bad):
                with self.assertRaises(HubError) as raised:
                    self.hub.invoke("kr_control_reply", {"id": bad})
                self.assertTrue(raised.exception.error.startswith("invalid args `id` for command `kr_control_reply`: "),
                                raised.exception.error)

    # --- the commands ---

    def test_start_twice_gives_the_same_description(self):
        first = self.hub.call("control.start")
        self.assertEqual(self.hub.call("control.start"), first)
        self.assertEqual(list(first), ["port", "running", "token", "url"])
        self.assertEqual(first["url"], f"http://127.0.0.1:{first['port']}/mcp")
        self.assertTrue(47615 <= first["port"] <= 47634)

    def test_app_windows_may_not_use_the_control_commands(self):
        self.hub.call("windows.open", {"app": "tool"})
        outcomes = self.session.collector.wait("tool")
        for name in ("kr_control_start", "kr_control_stop", "kr_control_server", "kr_control_new_token",
                     "kr_control_drop_session", "kr_control_reply"):
            self.assertEqual(outcomes[name], {"error": "not_allowed: only the hub"}, name)
        self.assertTrue(self.hub.call("control.server")["running"])


class ControlLifecycleTest(unittest.TestCase):
    """Starting and stopping; each test has its own shell."""

    def setUp(self):
        self.session = Session().__enter__()
        self.hub = Hub(self.session)

    def tearDown(self):
        self.hub.close()
        self.session.__exit__(None, None, None)

    def test_stop_and_start_keep_the_token_and_requests_in_flight_are_answered(self):
        self.assertEqual(self.hub.call("control.server"), {"running": False})
        token = self.hub.call("control.newToken")
        first = self.hub.start()
        self.assertEqual(first["token"], token)
        self.hub.mode(kind="hold")
        waiting = InThread(self.hub.post, "/control", request_message(id="w"))
        self.hub.driver.wait_event("held")
        self.assertIsNone(self.hub.call("control.stop"))
        self.assertEqual(self.hub.call("control.server"), {"running": False})
        # The endpoint takes nothing new at once.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", first["port"]), timeout=5).close()
        # The request of the stopped server is still answered on its own connection.
        self.hub.release("w", {"jsonrpc": "2.0", "id": "w", "result": "after stop"})
        self.assertEqual(waiting.get()[2]["result"], "after stop")
        second = self.hub.start()
        self.assertEqual(second["token"], token)
        self.assertTrue(47615 <= second["port"] <= 47634)
        self.hub.mode(kind="echo")
        self.assertEqual(self.hub.post("/control", request_message(id=1))[0], 200)
        self.hub.call("control.stop")

    def test_a_page_that_calls_kr_control_reply_itself_answers_its_open_relay(self):
        # In a shell of its own the relays are numbered from 1, in the order they arrive.
        self.hub.start()
        self.hub.mode(kind="hold")
        one = InThread(self.hub.post, "/control", request_message(id="one"))
        self.hub.driver.wait_event("held", 1)
        two = InThread(self.hub.post, "/control", request_message(id="two"))
        self.hub.driver.wait_event("held", 2)
        direct = {"jsonrpc": "2.0", "id": "two", "result": "direct"}
        # The bridge writes the id first; a page's own argument may put it anywhere.
        self.assertIsNone(self.hub.invoke("kr_control_reply", {"answer": direct, "id": 2}))
        self.assertEqual(two.get()[:3:2], (200, direct))
        self.assertFalse(one.done.is_set())
        self.assertIsNone(self.hub.invoke("kr_control_reply", {"id": 1, "answer": None, "missing": True}))
        self.assertEqual(one.get()[:3:2], (200, rpc_error("one", -32603, "Plenark's hub is not listening")))
        # The listener's own replies come after their relays have ended, and change nothing.
        self.hub.release("two", {"jsonrpc": "2.0", "id": "two", "result": "late"})
        self.hub.release("one", {"jsonrpc": "2.0", "id": "one", "result": "late"})
        self.assertIsNone(self.hub.invoke("kr_control_reply", {"id": 2, "answer": {"x": 1}}))
        self.hub.mode(kind="echo")
        status, _, body = self.hub.post("/control", request_message(id="three"))
        self.assertEqual((status, body["id"]), (200, "three"))
        self.hub.call("control.stop")

    def test_a_relay_is_answered_while_the_shells_main_thread_stands_still(self):
        self.hub.start()
        self.hub.mode(kind="echo")
        # The page has its invoke socket once it answers a first message.
        self.assertEqual(self.hub.post("/control", request_message(id="first"))[0], 200)
        with thread_stopped(self.hub.shell.pid):
            relayed = InThread(self.hub.post, "/control", request_message(id="still"))
            status, _, body = relayed.get(timeout=60)
        self.assertEqual((status, body["id"], body["result"]["message"]["id"]), (200, "still", "still"))
        self.hub.call("control.stop")

    def test_no_free_port_then_a_start_once_one_is_free(self):
        taken = []
        try:
            for port in range(47615, 47635):
                s = socket.socket()
                # Beside a stopped server of another shell, whose socket stays bound but no longer
                # listens, a bind needs address reuse as the shell's own does.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind(("127.0.0.1", port))
                    s.listen(1)
                    taken.append(s)
                except OSError:
                    s.close()  # listened on by someone else: taken all the same
            with self.assertRaises(HubError) as raised:
                self.hub.call("control.start")
            self.assertEqual(raised.exception.error, "no free port near 47615")
            self.assertEqual(self.hub.call("control.server"), {"running": False})
        finally:
            for s in taken:
                s.close()
        info = self.hub.start()
        self.assertTrue(info["running"])
        self.hub.call("control.stop")

    def test_a_relay_that_waits_when_the_hub_window_closes_fails_at_once(self):
        self.hub.start()
        # The page has its invoke socket, and the relay an answer socket, once a first message is answered.
        self.assertEqual(self.hub.post("/control", request_message(id="first"))[0], 200)
        hub_window = self.session.main_window(self.hub.shell)
        self.hub.call("windows.open", {"app": "tool"})
        self.session.collector.wait("tool")
        self.hub.mode(kind="hold")
        before = self.hub.driver.event_count("held")
        waiting = InThread(self.hub.post, "/control", request_message(id="held"))
        self.hub.driver.wait_event("held", before + 1)
        start = time.monotonic()
        close_window(self.session.display, hub_window)
        status, _, body = waiting.get()
        took = time.monotonic() - start
        self.assertEqual((status, body), (200, rpc_error("held", -32603, "Internal error")))
        self.assertLess(took, 20, f"answered {took:.1f} s after the close")
        self.assertIsNone(self.hub.shell.proc.poll())

    def test_a_relay_that_waits_when_the_hub_pages_process_ends_fails_at_once(self):
        self.hub.start()
        self.assertEqual(self.hub.post("/control", request_message(id="first"))[0], 200)
        self.hub.mode(kind="hold")
        before = self.hub.driver.event_count("held")
        waiting = InThread(self.hub.post, "/control", request_message(id="held"))
        self.hub.driver.wait_event("held", before + 1)
        web_processes = [pid for pid in children(self.hub.shell.pid) if process_name(pid) == "WebKitWebProces"]
        self.assertTrue(web_processes)
        start = time.monotonic()
        for pid in web_processes:
            os.kill(pid, signal.SIGKILL)
        status, _, body = waiting.get()
        took = time.monotonic() - start
        self.assertEqual((status, body), (200, rpc_error("held", -32603, "Internal error")))
        self.assertLess(took, 20, f"answered {took:.1f} s after the page's process ended")
        self.assertIsNone(self.hub.shell.proc.poll())

    def test_a_closed_hub_window_fails_every_relay_at_once(self):
        self.hub.start()
        hub_window = self.session.main_window(self.hub.shell)
        # An app window keeps the shell running once the hub window has gone.
        self.hub.call("windows.open", {"app": "tool"})
        self.session.collector.wait("tool")
        close_window(self.session.display, hub_window)
        # A message relayed while the window is still closing may reach its page, and fails when
        # the page goes with its answer sockets. The test starts once the window has gone.
        self.session.wait_for(lambda: hub_window not in self.session.window_ids(self.hub.shell.pid), 30,
                              "the hub window to close")
        time.sleep(0.5)

        def internal_error():
            start = time.monotonic()
            status, _, body = self.hub.post("/control", request_message(id="gone"))
            return body == rpc_error("gone", -32603, "Internal error") and time.monotonic() - start < 5
        self.session.wait_for(internal_error, 120, "relays to fail without the hub window")
        self.assertIsNone(self.hub.shell.proc.poll())
        status, _, data = self.hub.request("POST", "/control", json.dumps({"jsonrpc": "2.0", "method": "n"}).encode())
        self.assertEqual((status, data), (202, b""))


class NotTheSuiteTest(unittest.TestCase):
    def test_every_control_command_but_reply_is_off(self):
        with Session() as s:
            hub = Hub(s, suite=False)
            try:
                for name in ("kr_control_start", "kr_control_stop", "kr_control_server", "kr_control_new_token"):
                    with self.subTest(name):
                        with self.assertRaises(HubError) as raised:
                            hub.invoke(name, {})
                        self.assertEqual(raised.exception.error, "off: not the suite")
                with self.assertRaises(HubError) as raised:
                    hub.invoke("kr_control_drop_session", {"id": "x"})
                self.assertEqual(raised.exception.error, "off: not the suite")
                self.assertIsNone(hub.invoke("kr_control_reply", {"id": 1, "answer": None}))
                self.assertFalse(hub.ready["control"])
            finally:
                hub.close()


if __name__ == "__main__":
    unittest.main()
