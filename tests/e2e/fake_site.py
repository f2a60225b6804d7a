"""A fake of the maker's site for tests: HTTPS on 127.0.0.1 with a certificate (from
tls_fixture.CertificateAuthority) that names the build's site host, answering from a script of
cases, and counting every request it got. Plus a CONNECT proxy of the tests' own that leads every
connection to the fake site, so the shipped build talks to "https://korrin.app" as it always does
and reaches the fake through the standard mechanisms a user has:

    HTTPS_PROXY=http://127.0.0.1:PROXY_PORT   SSL_CERT_FILE=ca.pem

    ca = CertificateAuthority(tmp / "ca")
    with FakeSite(ca, "korrin.app") as site, ConnectProxy(site.port) as proxy:
        site.script("token", pending(), pending(), token("kru_abc"))
        env = {"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": str(ca.cert_path)}
        ...
        assert site.count("/api/v1/device/token") == 3

A script lists the answers of one call in order; the last one repeats. The calls are "code"
(POST /api/v1/device/code), "token" (POST /api/v1/device/token), "me" (GET /api/v1/me), "logout"
(POST /api/v1/logout) and "sync" (anything under /api/v1/sync/). An answer is an `Answer`, the
constant HANG (accept the request and never answer), the constant DROP (read the request, then
close the connection without an answer), a `DropBody` (close it part way through the request's
body), or a function of the `Request` that gives an Answer. Each `Request` records when it
arrived, when its answer went out, when the client closed the connection it came on, and which
connection that was. Connections are kept between requests, as HTTP/1.1 keeps them.
"""

import http.server
import json
import select
import socket
import sys
import threading
import time
from dataclasses import dataclass, field

from tls_fixture import HttpsServer

MIB = 1024 * 1024


@dataclass
class Answer:
    status: int
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    # The body is sent `repeat` times over, so that a large one need not be held whole.
    repeat: int = 1
    # Sent with Transfer-Encoding: chunked (a chunk for each repetition) instead of a length.
    chunked: bool = False
    # The connection is closed after this many bytes of the body, its announced length unsent.
    cut_after: int = None
    # After this many bytes of the body the answer waits for `resume` to be set, then goes on;
    # `paused`, when given, is set once it waits.
    pause_after: int = None
    resume: threading.Event = None
    paused: threading.Event = None
    # The status line and header fields exactly as sent (lines without their CRLF), in place of
    # those made from `status`, `headers` and the framing: for heads that no well-behaved server
    # sends. The body still goes chunked when `chunked` says so.
    raw_head: list = None
    # The connection is closed once the answer has gone out, without a header that announces it.
    close: bool = False


@dataclass
class DropBody:
    """Reads the request's head and `after` bytes of its body, then closes the connection without
    an answer."""
    after: int


@dataclass
class Request:
    method: str
    path: str  # with the query
    headers: dict  # names lower-cased
    body: bytes
    at: float  # time.monotonic() when it arrived
    answered: float = None  # time.monotonic() just before the answer went out: no client has it sooner
    aborted: bool = False  # the client went away before the whole answer had gone out
    closed: float = None  # time.monotonic() once the client had closed the connection: it is done with the answer
    connection: int = 0  # the site's connections are numbered from 1 in the order they were accepted


HANG = "hang"
DROP = "drop"


def json_answer(status, value, headers=None):
    return Answer(status, json.dumps(value).encode(), {"Content-Type": "application/json", **(headers or {})})


def device_code(user_code="WDJB-MJHT", device="dev-code-1", interval=1, expires_in=600,
                verification_uri="https://korrin.app/device", complete=None):
    """A device-code answer; `interval` or `expires_in` None leaves the field out."""
    data = {"device_code": device, "user_code": user_code, "verification_uri": verification_uri}
    if complete is not None:
        data["verification_uri_complete"] = complete
    if interval is not None:
        data["interval"] = interval
    if expires_in is not None:
        data["expires_in"] = expires_in
    return json_answer(200, {"data": data})


def refusal(status, code=None, message=None, **extra):
    body = dict(extra)
    if code is not None:
        body["code"] = code
    if message is not None:
        body["message"] = message
    return json_answer(status, body)


def pending():
    return refusal(400, "authorization_pending", "Waiting for approval.")


def slow_down(interval=None):
    return refusal(400, "slow_down", "Slow down.", **({} if interval is None else {"interval": interval}))


def too_many(message="Too many requests."):
    return refusal(429, None, message)


def denied():
    return refusal(400, "access_denied", "The user said no.")


def expired():
    return refusal(400, "expired_token", "The code expired.")


def token(value):
    return json_answer(200, {"data": {"access_token": value, "token_type": "Bearer"}})


def me(email="ann@example.org", name="Ann Lee"):
    user = {"id": 17}
    if email is not None:
        user["email"] = email
    if name is not None:
        user["name"] = name
    return json_answer(200, {"data": {"user": user}})


def non_json(status=200):
    return Answer(status, b"<html><body>Service temporarily unavailable</body></html>", {"Content-Type": "text/html"})


def huge(status=200, size=11 * MIB):
    """A JSON body of `size` bytes: one object with a long string."""
    filler = size - len('{"data":{"pad":""}}')
    return Answer(status, b'{"data":{"pad":"' + b"x" * filler + b'"}}', {"Content-Type": "application/json"})


def revoked(code):
    return refusal(401, code, "The token is no longer valid.")


def empty(status):
    return Answer(status)


CALLS = {
    ("POST", "/api/v1/device/code"): "code",
    ("POST", "/api/v1/device/token"): "token",
    ("GET", "/api/v1/me"): "me",
    ("POST", "/api/v1/logout"): "logout",
}


class FakeSite:
    def __init__(self, ca, host="korrin.app"):
        self.host = host
        self.cond = threading.Condition()
        self.closing = threading.Event()
        self.requests = []
        self.connections = 0  # accepted so far
        self.scripts = {"code": [device_code()], "token": [pending()], "me": [me()], "logout": [empty(204)],
                        "sync": [json_answer(200, {"data": {}})]}
        cert, key = ca.issue([host])
        self.server = HttpsServer(self._handler(), cert, key)
        self.port = self.server.port

    def script(self, call, *answers):
        """The answers of `call` from now on, in order; the last one repeats."""
        with self.cond:
            self.scripts[call] = list(answers)

    def count(self, path=None):
        """Requests received for `path` (without the query), or in all."""
        with self.cond:
            return sum(1 for r in self.requests if path is None or r.path.split("?")[0] == path)

    def received(self, path=None):
        with self.cond:
            return [r for r in self.requests if path is None or r.path.split("?")[0] == path]

    def wait_for(self, what, label, timeout=120):
        """Waits until `what()` is true, checked whenever a request arrives or a connection closes."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not what():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {label} at the site within {timeout}s")
                self.cond.wait(left)

    def wait_count(self, path, n, timeout=120):
        deadline = time.monotonic() + timeout
        with self.cond:
            while sum(1 for r in self.requests if r.path.split("?")[0] == path) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the site got fewer than {n} requests for {path}")
                self.cond.wait(left)

    def _take(self, call):
        """The next answer of `call` (before the request's body is read: a DropBody reads part of it)."""
        with self.cond:
            answers = self.scripts[call]
            return answers.pop(0) if len(answers) > 1 else answers[0]

    def _record(self, request):
        with self.cond:
            self.requests.append(request)
            self.cond.notify_all()

    def _handler(self):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle(self):
                self.served = []
                with site.cond:
                    site.connections += 1
                    self.connection = site.connections
                try:
                    super().handle()
                finally:
                    # The client's end has closed (or the answer broke the connection off).
                    closed = time.monotonic()
                    with site.cond:
                        for request in self.served:
                            request.closed = closed
                        site.cond.notify_all()

            def _serve(self):
                path = self.path.split("?")[0]
                call = CALLS.get((self.command, path))
                if call is None and path.startswith("/api/v1/sync/"):
                    call = "sync"
                answer = refusal(404, "not_found", "No such call.") if call is None else site._take(call)
                length = int(self.headers.get("Content-Length") or 0)
                if isinstance(answer, DropBody):
                    length = min(length, answer.after)
                body = self.rfile.read(length) if length else b""
                request = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body,
                                  time.monotonic(), connection=self.connection)
                self.served.append(request)
                site._record(request)
                if callable(answer):
                    answer = answer(request)
                if answer == HANG:
                    site.closing.wait(180)
                    self.close_connection = True
                    return
                if answer == DROP or isinstance(answer, DropBody):
                    self.close_connection = True
                    return
                request.answered = time.monotonic()
                if answer.raw_head is not None:
                    self.wfile.write("".join(line + "\r\n" for line in answer.raw_head).encode("latin-1") + b"\r\n")
                else:
                    self.send_response(answer.status)
                    for name, value in answer.headers.items():
                        self.send_header(name, value)
                    if answer.chunked:
                        self.send_header("Transfer-Encoding", "chunked")
                    else:
                        self.send_header("Content-Length", str(len(answer.body) * answer.repeat))
                    self.end_headers()
                try:
                    self._write_body(answer)
                    if answer.close:
                        self.wfile.flush()
                        self.close_connection = True
                except OSError:
                    self.close_connection = True
                    with site.cond:
                        request.aborted = True
                        site.cond.notify_all()

            def _write_body(self, answer):
                if answer.repeat == 1 and not answer.chunked and answer.cut_after is None and answer.pause_after is None:
                    self.wfile.write(answer.body)
                    return
                sent = 0
                for _ in range(answer.repeat):
                    piece = answer.body
                    if answer.cut_after is not None and sent + len(piece) >= answer.cut_after:
                        piece = piece[:answer.cut_after - sent]
                    if answer.pause_after is not None and sent <= answer.pause_after < sent + len(piece):
                        split = answer.pause_after - sent
                        self._write_piece(answer, piece[:split])
                        self.wfile.flush()
                        if answer.paused is not None:
                            answer.paused.set()
                        answer.resume.wait(120)
                        piece = piece[split:]
                        sent += split
                    self._write_piece(answer, piece)
                    sent += len(piece)
                    if answer.cut_after is not None and sent >= answer.cut_after:
                        self.wfile.flush()
                        self.close_connection = True
                        return
                if answer.chunked:
                    self.wfile.write(b"0\r\n\r\n")

            def _write_piece(self, answer, piece):
                if not piece:
                    return
                if answer.chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

            def log_message(self, *args):
                pass

        return Handler

    def close(self):
        self.closing.set()
        self.server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ConnectProxy:
    """An HTTP proxy on 127.0.0.1 that answers every CONNECT by joining the client to
    127.0.0.1:`target_port`, whatever host it named. `connects` lists the "host:port" texts that
    clients asked for. `down()` makes it refuse to connect (502) and breaks the connections it has
    joined, kept ones included, as if the site had become unreachable."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.connects = []
        self.refusing = False
        self.lock = threading.Lock()
        self.joined = set()  # client sockets joined to the site
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def down(self, refusing=True):
        self.refusing = refusing
        if not refusing:
            return
        with self.lock:
            joined = list(self.joined)
        for client in joined:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # close() shut the listener down
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            if len(line) < 2 or line[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            with self.lock:
                self.connects.append(line[1])
            if self.refusing:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            # Pieces are passed on as they come; none waits for the last one's acknowledgement.
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.joined.add(client)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            self._pipe(client, upstream)
        except OSError as e:
            # A client that hangs up is part of the tests; anything else shows in a failing test's output.
            if not isinstance(e, (BrokenPipeError, ConnectionResetError)):
                print(f"proxy: {e!r}", file=sys.stderr)
        finally:
            with self.lock:
                self.joined.discard(client)
            client.close()

    @staticmethod
    def _pipe(a, b):
        with b:
            sockets = [a, b]
            while True:
                readable, _, _ = select.select(sockets, [], [], 300)
                if not readable:
                    return
                for s in readable:
                    data = s.recv(256 * 1024)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)

    def close(self):
        # Shut down before closing, and wait for the accept loop to see it: a loop that is about to
        # call accept() on a closed descriptor could get the next test's listener under the same
        # number, and join its clients to this proxy's site, which is gone.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.accepting.join()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
