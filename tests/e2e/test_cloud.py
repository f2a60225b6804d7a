"""cloud.request from a page of the real shell, through its proxy command to the fake site over
real HTTPS, with the token in the real Secret Service."""

import os
import signal
import threading
import unittest

from fake_site import DROP, MIB, Answer, DropBody, json_answer, revoked
from test_account import HOST, ITEM, SiteSession, call, new_token, run_canary

TOKEN = "kru_cloud-test-token-4f1d2c"
USER_AGENT = "Korrin-desktop/0.4.0"
REVOKED_MESSAGE = (f"This computer was signed out on {HOST}. Sign in again to use your cloud drawings; "
                   "nothing on this computer was lost.")


def page_bytes(size):
    """The bytes a fixture page makes for a body of `size`."""
    return bytes((i * 7) & 255 for i in range(size))


def digest(data):
    """The fixture page's digest of a body."""
    total = 0
    for b in data:
        total = (total * 31 + b) & 0xFFFFFFFF
    return total


def repeated_digest(piece, times):
    """digest(piece * times), without walking every byte of a large body."""
    one, scale, total = digest(piece), pow(31, len(piece), 1 << 32), 0
    for _ in range(times):
        total = (total * scale + one) & 0xFFFFFFFF
    return total


class CloudSite(SiteSession):
    """The sign-in tests' session (fake site, proxy, keyring) with `token` stored, and a shell on
    the account fixture whose main page runs `steps` (tests/fixtures/account/app/index.html)."""

    def __init__(self, steps, token=TOKEN):
        super().__init__()
        self.steps = steps
        self.token = token

    def __enter__(self):
        super().__enter__()
        if self.token is not None:
            self.keyring.store(self.token, **ITEM)
        return self

    def start(self, extra_env=None):
        env = {"HTTPS_PROXY": self.proxy.url, "SSL_CERT_FILE": str(self.ca.cert_path), **(extra_env or {})}
        self.shell = self.s.start_shell(root=self.s.web_root("account", config={"steps": self.steps}), extra_env=env)
        return self.shell


def cloud(name, path, method=None, body=None, size=None, content_type=None, wait=None, only=None, act="cloud"):
    step = {"act": act, "name": name, "path": path}
    for key, value in (("method", method), ("body", body), ("size", size), ("contentType", content_type),
                       ("waitFor", wait), ("only", only)):
        if value is not None:
            step[key] = value
    return step


class CloudRequestTest(unittest.TestCase):
    def test_get_and_post_reach_the_site_with_the_token_and_the_page_gets_the_answer(self):
        answer_headers = {"Content-Type": "application/vnd.korrin.drawing", "X-Korrin-Version": "12",
                          "X-Korrin-Sha256": "9f86d081", "Retry-After": "30", "X-Other": "not copied"}
        big = page_bytes(3 * 1024 * 1024 + 5)

        def sync(request):
            if request.path.endswith("/big.bin"):
                return Answer(200, big, {"Content-Type": "application/octet-stream"})
            if request.method == "POST":
                return json_answer(201, {"received": len(request.body), "digest": digest(request.body)})
            return Answer(200, b"drawing bytes", answer_headers)

        steps = [
            cloud("get", "/api/v1/sync/files/a.dxf?rev=3"),
            cloud("me", "/api/v1/me"),
            cloud("post-text", "/api/v1/sync/notes", method="post", body="caf\u00e9 notes"),
            cloud("post-bytes", "/api/v1/sync/upload", method="POST", size=300001),
            cloud("post-object", "/api/v1/sync/meta", method="POST", body={"b": 1, "a": [2]},
                  content_type="text/plain"),
            cloud("big", "/api/v1/sync/big.bin"),
            cloud("dot", "/api/v1/sync/a/./b/."),
        ]
        with CloudSite(steps) as c:
            c.site.script("sync", sync)
            c.start()
            s = c.s
            got = s.collector.wait("get")["value"]
            self.assertEqual(got["status"], 200)
            self.assertEqual(got["headers"], {"content-type": "application/vnd.korrin.drawing", "retry-after": "30",
                                              "x-korrin-sha256": "9f86d081", "x-korrin-version": "12"})
            self.assertEqual(list(got["headers"]), ["content-type", "retry-after", "x-korrin-sha256",
                                                    "x-korrin-version"])
            self.assertEqual(got["text"], "drawing bytes")
            self.assertTrue(got["isUint8Array"])
            sent = c.site.received("/api/v1/sync/files/a.dxf")[0]
            self.assertEqual((sent.method, sent.path), ("GET", "/api/v1/sync/files/a.dxf?rev=3"))
            self.assertEqual(sent.headers["authorization"], f"Bearer {TOKEN}")
            self.assertEqual(sent.headers["user-agent"], USER_AGENT)
            self.assertNotIn("content-type", sent.headers)
            self.assertEqual(sent.body, b"")
            self.assertIn(sent.headers.get("content-length", "0"), ("0",))

            me = s.collector.wait("me")["value"]
            self.assertEqual(me["status"], 200)
            self.assertEqual(me["headers"], {"content-type": "application/json"})
            self.assertEqual(c.site.received("/api/v1/me")[0].headers["authorization"], f"Bearer {TOKEN}")

            text = s.collector.wait("post-text")["value"]
            self.assertEqual(text["status"], 201)
            posted = c.site.received("/api/v1/sync/notes")[0]
            self.assertEqual(posted.method, "POST")
            self.assertEqual(posted.headers["content-type"], "text/plain; charset=utf-8")
            self.assertEqual(posted.body, "caf\u00e9 notes".encode())

            s.collector.wait("post-bytes")
            posted = c.site.received("/api/v1/sync/upload")[0]
            self.assertEqual(posted.headers["content-type"], "application/octet-stream")
            self.assertEqual(posted.body, page_bytes(300001))

            s.collector.wait("post-object")
            posted = c.site.received("/api/v1/sync/meta")[0]
            self.assertEqual(posted.headers["content-type"], "application/json")
            self.assertEqual(posted.body, b'{"b":1,"a":[2]}')

            large = s.collector.wait("big")["value"]
            self.assertEqual((large["status"], large["length"], large["digest"]), (200, len(big), digest(big)))

            # The site sees the path the page wrote and the proxy checked, dot segments and all.
            self.assertEqual(s.collector.wait("dot")["value"]["status"], 200)
            self.assertEqual([r.path for r in c.site.received("/api/v1/sync/a/./b/.")], ["/api/v1/sync/a/./b/."])

    def test_any_status_is_an_answer(self):
        steps = [cloud("missing", "/api/v1/sync/nothing"), cloud("no-content", "/api/v1/sync/empty"),
                 cloud("server-error", "/api/v1/sync/broken")]
        with CloudSite(steps) as c:
            c.site.script("sync", lambda r: (
                json_answer(404, {"code": "not_found", "message": "No such drawing."}) if r.path.endswith("nothing")
                else Answer(204) if r.path.endswith("empty")
                else Answer(503, b"down", {"Retry-After": "120", "Content-Type": "caf\u00e9".encode().decode("latin-1")})))
            c.start()
            s = c.s
            missing = s.collector.wait("missing")["value"]
            self.assertEqual(missing["status"], 404)
            self.assertEqual(missing["text"], '{"code": "not_found", "message": "No such drawing."}')
            empty = s.collector.wait("no-content")
            self.assertIn("value", empty, empty)
            empty = empty["value"]
            self.assertEqual((empty["status"], empty["length"], empty["headers"]), (204, 0, {}))
            broken = s.collector.wait("server-error")["value"]
            # A header value outside header text is left out.
            self.assertEqual((broken["status"], broken["headers"], broken["text"]), (503, {"retry-after": "120"}, "down"))
            self.assertEqual(c.stored(), TOKEN)

    def test_refusals_come_in_order_and_never_reach_the_site(self):
        steps = [
            cloud("encoded-slash", "/api/v1/sync/a%2Fb"),
            cloud("dot-dot", "/api/v1/sync/a/../../logout"),
            cloud("logout", "/api/v1/logout", method="POST"),
            cloud("no-slash", "/api/v1/sync"),
            cloud("empty", ""),
            cloud("blank", "/api/v1/sync/a b"),
            cloud("outside-ascii", "/api/v1/sync/caf\u00e9"),
            cloud("put", "/api/v1/sync/x", method="PUT"),
            {"act": "invoke", "name": "raw-no-path", "command": "kr_cloud_request"},
        ]
        with CloudSite(steps) as c:
            c.start()
            s = c.s
            not_allowed = {"error": "not_allowed: only the sync API", "code": "not_allowed"}
            for name in ("encoded-slash", "dot-dot", "logout", "no-slash", "empty", "blank"):
                self.assertEqual(s.collector.wait(name), not_allowed, name)
            self.assertEqual(s.collector.wait("outside-ascii"), {"error": "missing path", "code": "error"})
            self.assertEqual(s.collector.wait("put"), {"error": "only GET and POST", "code": "error"})
            self.assertEqual(s.collector.wait("raw-no-path"), {"error": "missing path", "code": "raw"})
            self.assertEqual(c.site.count(), 0)
            self.assertEqual(c.proxy.connects, [])

    def test_without_a_token_the_page_is_told_to_sign_in_first(self):
        steps = [cloud("get", "/api/v1/sync/x"), cloud("put", "/api/v1/sync/x", method="PUT")]
        with CloudSite(steps, token=None) as c:
            c.start()
            signed_out = {"error": f"signed_out: sign in to {HOST} first", "code": "signed_out"}
            self.assertEqual(c.s.collector.wait("get"), signed_out)
            self.assertEqual(c.s.collector.wait("put"), signed_out)
            self.assertEqual(c.site.count(), 0)

    def test_a_revoked_token_is_deleted_and_every_page_hears_it(self):
        steps = [
            cloud("other-401", "/api/v1/sync/a"),
            cloud("not-json-401", "/api/v1/sync/b"),
            cloud("revoked", "/api/v1/sync/c", wait="revoke"),
            cloud("after", "/api/v1/sync/d", wait="after"),
        ]
        with CloudSite(steps) as c:
            c.site.script("sync", revoked("rate_limited"), Answer(401, b"nope"), revoked("token_expired"))
            c.start()
            s = c.s
            self.assertEqual(s.collector.wait("other-401")["value"]["status"], 401)
            self.assertEqual(s.collector.wait("not-json-401")["value"]["status"], 401)
            self.assertEqual(c.stored(), TOKEN, "another code, or a body that is not JSON, changes nothing")
            self.assertEqual(s.collector.all("main-status"), [])
            s.collector.signal("revoke")
            got = s.collector.wait("revoked")["value"]
            self.assertEqual(got["status"], 401)
            self.assertIn('"code": "token_expired"', got["text"])
            self.assertEqual(s.collector.wait("main-status"), {
                "state": "signed_out", "user": None, "code": None, "verificationUri": None, "expiresAt": None,
                "reason": "revoked", "message": REVOKED_MESSAGE})
            self.assertIsNone(c.stored())
            s.collector.signal("after")
            self.assertEqual(s.collector.wait("after"), {"error": f"signed_out: sign in to {HOST} first",
                                                         "code": "signed_out"})
            self.assertEqual(c.site.count("/api/v1/sync/d"), 0)

    def test_an_unreachable_site_is_a_network_error(self):
        with CloudSite([cloud("down", "/api/v1/sync/x")]) as c:
            c.proxy.down()
            c.start()
            got = c.s.collector.wait("down")
            self.assertEqual(got["code"], "network")
            self.assertTrue(got["error"].startswith("network: "), got["error"])
            self.assertNotIn(TOKEN, got["error"])


class CloudConnectionTest(unittest.TestCase):
    """Calls in a row share a kept connection to the site; one that the site closed is replaced
    without the page seeing it, unless a request's body had already gone out on it."""

    def test_calls_in_a_row_share_a_kept_connection(self):
        calls = 12
        with CloudSite([cloud(f"call-{i}", f"/api/v1/sync/n/{i}") for i in range(calls)]) as c:
            c.site.script("sync", lambda r: Answer(200, r.path.encode()))
            c.start()
            for i in range(calls):
                got = c.s.collector.wait(f"call-{i}")
                self.assertEqual((got["value"]["status"], got["value"]["text"]), (200, f"/api/v1/sync/n/{i}"), got)
            requests = c.site.received()
            self.assertEqual(len(requests), calls)
            # Each thread of the shell that makes calls keeps a connection of its own; one after the
            # other, the calls run on few of them.
            used = {r.connection for r in requests}
            self.assertLessEqual(len(used), calls // 3, [r.connection for r in requests])
            self.assertEqual(len(c.proxy.connects), c.site.connections)

    def test_a_connection_the_site_closed_is_replaced_and_the_get_still_answered(self):
        steps = [cloud("first", "/api/v1/sync/first"), cloud("after-close", "/api/v1/sync/after-close", wait="go"),
                 cloud("dropped", "/api/v1/sync/dropped")]
        with CloudSite(steps) as c:
            c.site.script("sync", Answer(200, b"first", close=True), Answer(200, b"after close"),
                          DROP, Answer(200, b"sent again"))
            c.start()
            s = c.s
            self.assertEqual(s.collector.wait("first")["value"]["text"], "first")
            # Closed by the site between two calls.
            first = c.site.received("/api/v1/sync/first")[0]
            c.site.wait_for(lambda: first.closed is not None, "close of the first connection")
            s.collector.signal("go")
            self.assertEqual(s.collector.wait("after-close")["value"]["text"], "after close")
            # Closed by the site right after it read the request: the GET goes again, on a new one.
            got = s.collector.wait("dropped")
            self.assertEqual(got.get("value", {}).get("text"), "sent again", got)
            dropped = c.site.received("/api/v1/sync/dropped")
            self.assertEqual(len(dropped), 2)
            self.assertNotEqual(dropped[0].connection, dropped[1].connection)
            self.assertEqual(c.site.received("/api/v1/sync/after-close")[0].connection, dropped[0].connection)
            self.assertEqual(c.site.connections, 3)

    def test_a_post_whose_connection_breaks_after_its_body_began_is_a_network_error_and_not_sent_again(self):
        size = 4 * MIB
        steps = [cloud("warm", "/api/v1/sync/warm"),
                 cloud("mid-body", "/api/v1/sync/upload-a", method="POST", size=size),
                 cloud("after-body", "/api/v1/sync/upload-b", method="POST", size=size),
                 cloud("next", "/api/v1/sync/next", method="POST", body="small")]
        with CloudSite(steps) as c:
            c.site.script("sync", Answer(200, b"warm"), DropBody(64 * 1024), DROP,
                          lambda r: json_answer(200, {"received": len(r.body)}))
            c.start()
            s = c.s
            self.assertEqual(s.collector.wait("warm")["value"]["status"], 200)
            for name, path in (("mid-body", "/api/v1/sync/upload-a"), ("after-body", "/api/v1/sync/upload-b")):
                got = s.collector.wait(name)
                self.assertEqual(got.get("code"), "network", f"{name}: {got}")
                self.assertTrue(got["error"].startswith("network: "), got)
                self.assertEqual(c.site.count(path), 1, f"{name} was sent again")
            self.assertEqual(s.collector.wait("after-body")["error"], "network: Empty reply from server")
            got = s.collector.wait("next")
            self.assertEqual(got.get("value", {}).get("status"), 200, got)
            self.assertEqual(c.site.received("/api/v1/sync/next")[0].body, b"small")


def web_processes(pid):
    """The WebKit web processes that the process `pid` started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def stream_sockets(pid):
    """The inodes of the Unix stream sockets that the process `pid` holds open."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[len("socket:["):-1]))
    with open("/proc/net/unix") as table:  # Num RefCount Protocol Flags Type St Inode [Path]
        next(table)
        return {int(f[6]) for f in (line.split() for line in table) if int(f[6]) in inodes and f[4] == "0001"}


class CloudStreamTest(unittest.TestCase):
    """Bodies that arrive in pieces: large, without a length, cut short, too long, abandoned."""

    def test_large_and_chunked_bodies_arrive_whole_byte_exact_and_in_arrays_of_their_own(self):
        large = os.urandom(9 * MIB + 3)
        piece = os.urandom(MIB + 1)
        answers = {
            "/api/v1/sync/large": Answer(200, large, {"Content-Type": "application/octet-stream"}),
            "/api/v1/sync/chunked-small": Answer(200, b"tiny", {"X-Korrin-Version": "4"}, chunked=True),
            # Past the 8 MiB line while it grows, and no power of two.
            "/api/v1/sync/chunked-large": Answer(200, piece, repeat=9, chunked=True),
            "/api/v1/sync/chunked-empty": Answer(200, b"", chunked=True),
        }
        steps = [cloud(name, path) for name, path in (
            ("large", "/api/v1/sync/large"), ("chunked-small", "/api/v1/sync/chunked-small"),
            ("chunked-large", "/api/v1/sync/chunked-large"), ("chunked-empty", "/api/v1/sync/chunked-empty"))]
        with CloudSite(steps) as c:
            c.site.script("sync", lambda r: answers[r.path])
            c.start()
            s = c.s
            cases = [("large", large, {}), ("chunked-small", b"tiny", {"x-korrin-version": "4"}),
                     ("chunked-large", piece * 9, {}), ("chunked-empty", b"", {})]
            for name, body, headers in cases:
                got = s.collector.wait(name)
                self.assertIn("value", got, f"{name}: {got}")
                got = got["value"]
                self.assertEqual((got["status"], got["length"], got["digest"]), (200, len(body), digest(body)), name)
                self.assertEqual(got["text"], body[:4096].decode("utf-8", errors="replace"), name)
                self.assertTrue(got["isUint8Array"] and got["ownBuffer"], name)
                expected = {"content-type": "application/octet-stream"} if name == "large" else headers
                self.assertEqual(got["headers"], expected, name)

    def test_a_cut_answer_and_one_found_over_the_limit_reject_and_the_next_calls_work(self):
        answers = {
            "/api/v1/sync/cut": Answer(200, os.urandom(MIB), repeat=10, cut_after=3 * MIB + 5),
            # No announced length: the limit is found only while the body arrives.
            "/api/v1/sync/too-long": Answer(200, b"\xab" * (8 * MIB), repeat=26, chunked=True),
            "/api/v1/sync/next": Answer(200, b"next answer"),
        }
        steps = [cloud("cut", "/api/v1/sync/cut"), cloud("after-cut", "/api/v1/sync/next"),
                 cloud("too-long", "/api/v1/sync/too-long"), cloud("after-too-long", "/api/v1/sync/next")]
        with CloudSite(steps) as c:
            c.site.script("sync", lambda r: answers[r.path])
            c.start()
            s = c.s
            cut = s.collector.wait("cut")
            self.assertEqual(cut.get("code"), "network", cut)
            self.assertTrue(cut["error"].startswith("network: "), cut)
            self.assertEqual(s.collector.wait("after-cut")["value"]["text"], "next answer")
            self.assertEqual(s.collector.wait("too-long", timeout=240),
                             {"error": "network: the answer's body is larger than 200 MiB", "code": "network"})
            self.assertEqual(s.collector.wait("after-too-long")["value"]["text"], "next answer")

    def test_a_chunked_body_beside_a_length_arrives_whole_and_differing_lengths_are_a_network_error(self):
        piece = os.urandom(MIB + 7)
        ok = "HTTP/1.1 200 OK"
        answers = {
            # Chunked framing wins over any length beside it, smaller or larger than the body.
            "/api/v1/sync/chunked-short-length": Answer(0, piece, repeat=3, chunked=True, raw_head=[
                ok, "Content-Type: application/octet-stream", "Content-Length: 10", "Transfer-Encoding: chunked"]),
            "/api/v1/sync/chunked-long-length": Answer(0, b"hello world", chunked=True, raw_head=[
                ok, "Transfer-Encoding: chunked", "Content-Length: 1048576"]),
            "/api/v1/sync/two-lengths": Answer(0, b"hello12", raw_head=[ok, "Content-Length: 5", "Content-Length: 7"]),
            "/api/v1/sync/length-list": Answer(0, b"hello12", raw_head=[ok, "Content-Length: 5, 7"]),
            # The same length twice is one length.
            "/api/v1/sync/same-lengths": Answer(0, b"hello", raw_head=[ok, "Content-Length: 5", "Content-Length: 5"]),
            "/api/v1/sync/same-list": Answer(0, b"hello", raw_head=[ok, "Content-Length: 5, 5"]),
            "/api/v1/sync/next": Answer(200, b"next answer"),
        }
        names = ["chunked-short-length", "chunked-long-length", "two-lengths", "length-list", "same-lengths",
                 "same-list", "next"]
        with CloudSite([cloud(name, f"/api/v1/sync/{name}") for name in names]) as c:
            c.site.script("sync", lambda r: answers[r.path])
            c.start()
            s = c.s
            for name, body, headers in (("chunked-short-length", piece * 3, {"content-type": "application/octet-stream"}),
                                        ("chunked-long-length", b"hello world", {}),
                                        ("same-lengths", b"hello", {}), ("same-list", b"hello", {}),
                                        ("next", b"next answer", {})):
                got = s.collector.wait(name)
                self.assertIn("value", got, f"{name}: {got}")
                got = got["value"]
                self.assertEqual((got["status"], got["length"], got["digest"], got["headers"]),
                                 (200, len(body), digest(body), headers), name)
            differing = {"error": "network: the answer gives differing Content-Length values", "code": "network"}
            for name in ("two-lengths", "length-list"):
                self.assertEqual(s.collector.wait(name), differing, name)

    def test_a_page_that_leaves_mid_download_leaves_the_shell_answering_and_holding_nothing(self):
        resume = threading.Event()
        answers = {
            "/api/v1/sync/warm": Answer(200, b"warm"),
            # Far more than the sockets on its way hold, so that a transfer that goes on is told
            # from one that stopped.
            "/api/v1/sync/slow": Answer(200, os.urandom(MIB), repeat=64, pause_after=MIB, resume=resume),
            "/api/v1/sync/next": Answer(200, b"the next page's answer"),
        }
        steps = [
            cloud("warm", "/api/v1/sync/warm", only=""),
            cloud("slow", "/api/v1/sync/slow", wait="go", only="", act="cloudStart"),
            {"act": "navigate", "name": "leave", "to": "index.html?next", "waitFor": "leave", "only": ""},
            cloud("next", "/api/v1/sync/next", only="?next"),
        ]
        with CloudSite(steps) as c:
            c.site.script("sync", lambda r: answers[r.path])
            shell = c.start()
            s = c.s
            try:
                self.assertEqual(s.collector.wait("warm")["value"]["status"], 200)
                # Everything the first call leaves open for later (the credential store's bus) is open.
                # WebKit's own connections come and go meanwhile: the answer's stream is the one
                # socket that is new.
                baseline = stream_sockets(shell.pid)
                s.collector.signal("go")
                # The head has reached the shell and a stream to the page is open.
                opened = set()

                def stream_opened():
                    # A call that ended instead says how.
                    with s.collector.cond:
                        ended = s.collector.reports.get("slow-outcome")
                    self.assertIsNone(ended, "the slow call ended before its stream opened")
                    opened.update(stream_sockets(shell.pid) - baseline)
                    return opened
                s.wait_for(stream_opened, 60, "the answer's stream")
                s.collector.signal("leave")
                # The next page is served while the old transfer still waits for the site.
                self.assertEqual(s.collector.wait("next")["value"]["text"], "the next page's answer")
                resume.set()
                # The shell's next write to the page's closed stream fails, and the transfer stops.
                slow = c.site.received("/api/v1/sync/slow")[0]
                s.wait_for(lambda: slow.aborted, 60, "the shell to stop the transfer")
                s.wait_for(lambda: not opened & stream_sockets(shell.pid), 60, "the stream to close")
                self.assertIsNone(shell.proc.poll(), "the shell is still running")
            finally:
                resume.set()


def busy(name, path, until, pause_at=None):
    """A cloud call during which the page's main thread is busy (see cloudBusy in the fixture)."""
    step = {"act": "cloudBusy", "name": name, "path": path, "until": until, "most": 150000}
    if pause_at is not None:
        step["pauseAt"] = pause_at
    return step


def closed(site, path):
    """Whether the connection of a request for `path` has closed (called under the site's lock)."""
    return any(r.closed is not None for r in site.requests if r.path == path)


class CloudBusyPageTest(unittest.TestCase):
    """A page whose main thread is busy while its answer arrives: the site's call ends by its own
    clock, what the page has not read waits in the shell, and the page gets it all afterwards."""

    BODY_PIECES = 100  # of a MiB: far more than the sockets on the way hold

    def check_whole(self, got, piece):
        self.assertIn("value", got, got)
        got = got["value"]
        self.assertTrue(got["busy"]["bySignal"], f"the site's call ended while the page was busy: {got['busy']}")
        call = got["call"]
        self.assertIn("value", call, call)
        self.assertEqual((call["value"]["status"], call["value"]["length"], call["value"]["digest"]),
                         (200, len(piece) * self.BODY_PIECES, repeated_digest(piece, self.BODY_PIECES)))

    def test_a_page_busy_while_the_whole_answer_arrives_gets_every_byte(self):
        piece = os.urandom(MIB)
        steps = [busy("whole", "/api/v1/sync/whole", until="site-done")]
        with CloudSite(steps) as c:
            c.site.script("sync", Answer(200, piece, {"Content-Type": "application/octet-stream"},
                                         repeat=self.BODY_PIECES))
            c.start()
            s = c.s
            s.collector.wait("whole-busy")
            # The shell read the whole answer and closed its connection while the page read
            # nothing: only then is the page let go.
            c.site.wait_for(lambda: closed(c.site, "/api/v1/sync/whole"), "closed connection")
            [request] = c.site.received("/api/v1/sync/whole")
            self.assertFalse(request.aborted, "the site sent the whole answer")
            s.collector.signal("site-done")
            self.check_whole(s.collector.wait("whole", timeout=240), piece)

    def test_a_page_that_reads_then_goes_busy_mid_answer_gets_every_byte(self):
        piece = os.urandom(MIB)
        paused, resume = threading.Event(), threading.Event()
        # The site sends the first part while the page reads, the rest only once it is busy.
        answer = Answer(200, piece, repeat=self.BODY_PIECES, pause_after=30 * MIB, resume=resume, paused=paused)
        steps = [busy("paced", "/api/v1/sync/paced", until="site-done", pause_at="pause")]
        with CloudSite(steps) as c:
            c.site.script("sync", answer)
            c.start()
            s = c.s
            try:
                self.assertTrue(paused.wait(120), "the site sent the first part")
                s.collector.signal("pause")
                went_busy = s.collector.arrived("paced-busy")
                resume.set()
                c.site.wait_for(lambda: closed(c.site, "/api/v1/sync/paced"), "closed connection")
                [request] = c.site.received("/api/v1/sync/paced")
                self.assertFalse(request.aborted, "the site sent the whole answer")
                self.assertGreater(request.closed, went_busy)
                s.collector.signal("site-done")
                self.check_whole(s.collector.wait("paced", timeout=240), piece)
            finally:
                resume.set()


    def test_what_waits_for_a_page_that_goes_is_let_go(self):
        piece = os.urandom(MIB)
        steps = [cloud("warm", "/api/v1/sync/warm"),
                 {**busy("held", "/api/v1/sync/held", until="never"), "waitFor": "go"}]
        answers = {"/api/v1/sync/warm": Answer(200, b"warm"),
                   "/api/v1/sync/held": Answer(200, piece, repeat=self.BODY_PIECES)}
        with CloudSite(steps) as c:
            c.site.script("sync", lambda r: answers[r.path])
            shell = c.start()
            s = c.s
            self.assertEqual(s.collector.wait("warm")["value"]["status"], 200)
            baseline = stream_sockets(shell.pid)
            s.collector.signal("go")
            s.collector.wait("held-busy")
            c.site.wait_for(lambda: closed(c.site, "/api/v1/sync/held"), "closed connection")
            # The answer's stream is the one socket that is new and stays: it holds what waits.
            held = stream_sockets(shell.pid) - baseline
            self.assertTrue(held, "the shell holds the answer's stream")
            # The page's process goes, its page with it, before it has read the answer.
            pages = web_processes(shell.pid)
            self.assertTrue(pages, "the shell has a web process")
            for pid in pages:
                os.kill(pid, signal.SIGKILL)
            # The bytes that waited go with the stream's socket, which only they kept open.
            s.wait_for(lambda: not held & stream_sockets(shell.pid), 120, "the shell to let the stream go")
            self.assertIsNone(shell.proc.poll(), "the shell is still running")


class CloudCanaryTest(unittest.TestCase):
    def test_the_token_appears_nowhere_after_cloud_calls_and_a_revocation(self):
        token = new_token()
        more = [
            call("cloud-get", "cloud.request", {"path": "/api/v1/sync/files/a.dxf"}, wait="more"),
            call("cloud-post", "cloud.request", {"method": "POST", "path": "/api/v1/sync/up", "body": "x"}),
            call("cloud-revoked", "cloud.request", {"path": "/api/v1/sync/files/b.dxf"}),
        ]

        def script(run):
            run.site.script("sync", Answer(200, b"drawing", {"Content-Type": "application/octet-stream"}),
                            json_answer(201, {"ok": True}), revoked("invalid_token"))

        with SiteSession() as run:
            run_canary(self, run, token, more, script)
            self.assertEqual(run.s.collector.wait("cloud-get")["value"]["status"], 200)
            self.assertEqual(run.s.collector.wait("cloud-post")["value"]["status"], 201)
            self.assertEqual(run.s.collector.wait("cloud-revoked")["value"]["status"], 401)
            self.assertIn("revoked", [p["reason"] for p in run.pushes()])
            self.assertEqual([r.headers["authorization"] for r in run.site.received() if "/sync/" in r.path],
                             [f"Bearer {token}"] * 3)


if __name__ == "__main__":
    unittest.main()
