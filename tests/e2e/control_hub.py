"""The control tests' hub: the real shell in suite mode on the fixture hub page
(tests/fixtures/control), which long-polls its commands from a driver on 127.0.0.1, and an HTTP
client for the control endpoint.

    with Session() as s:
        hub = Hub(s)
        server = hub.start()                        # kr_control_start through the bridge
        hub.mode(kind="hold")                       # how the page answers relayed messages
        status, headers, body = hub.post("/control", {"jsonrpc": "2.0", "id": 1, "method": "x"})
"""

import contextlib
import ctypes
import http.client
import http.server
import json
import os
import queue
import threading
import time

from harness import Session, close_window  # noqa: F401  (re-exported for the tests)


class HubError(AssertionError):
    def __init__(self, outcome):
        super().__init__(f"hub command failed: {outcome}")
        self.error = outcome.get("error")
        self.code = outcome.get("code")


class Driver:
    """Hands the hub page its commands (GET /cmd, long-polled) and takes its results and events."""

    def __init__(self):
        self.commands = queue.Queue()
        self.results = {}
        self.events = {}
        self.cond = threading.Condition()
        driver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self, status, body=b""):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a page that went away while it waited

            def do_GET(self):
                try:
                    cmd = driver.commands.get(timeout=20)
                except queue.Empty:
                    return self._answer(204)
                self._answer(200, json.dumps(cmd).encode())

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                value = json.loads(self.rfile.read(length) or b"null")
                kind, _, name = self.path.lstrip("/").partition("/")
                with driver.cond:
                    if kind == "result":
                        driver.results[int(name)] = value
                    else:
                        driver.events.setdefault(name, []).append(value)
                    driver.cond.notify_all()
                self._answer(204)

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_result(self, seq, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while seq not in self.results:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the hub page did not finish command {seq} within {timeout}s")
                self.cond.wait(left)
            return self.results.pop(seq)

    def wait_event(self, name, count=1, timeout=120):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.events.get(name, [])) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no event {name!r} #{count} within {timeout}s")
                self.cond.wait(left)
            return self.events[name][count - 1]

    def event_count(self, name):
        with self.cond:
            return len(self.events.get(name, []))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Hub:
    """The shell on the fixture hub page, driven through the page's bridge."""

    def __init__(self, session, suite=True, name=None):
        self.session = session
        self.driver = Driver()
        self.seq = 0
        self.lock = threading.Lock()
        shell_json = {"suite": True} if suite else {}
        root = session.web_root("control", shell_json=shell_json, name=name,
                                config={"driver": self.driver.url})
        self.shell = session.start_shell(root=root)
        self.ready = session.collector.wait("ready", count=len(session.shells))
        self.port = None
        self.token = None

    def close(self):
        self.driver.close()

    def run(self, op, timeout=120, **fields):
        with self.lock:
            self.seq += 1
            seq = self.seq
        self.driver.commands.put({"seq": seq, "op": op, **fields})
        outcome = self.driver.wait_result(seq, timeout)
        if "error" in outcome:
            raise HubError(outcome)
        return outcome["value"]

    def call(self, target, *args, timeout=120):
        return self.run("call", target=target, args=list(args), timeout=timeout)

    def invoke(self, name, arg):
        return self.run("invoke", name=name, arg=arg)

    def mode(self, **mode):
        self.run("mode", mode=mode)

    def start(self, retry_for=20):
        """kr_control_start; retried while another test holds every port of the range."""
        deadline = time.monotonic() + retry_for
        while True:
            try:
                info = self.call("control.start")
                break
            except HubError as e:
                if "no free port" not in (e.error or "") or time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.port, self.token = info["port"], info["token"]
        return info

    def release(self, key, answer):
        self.run("release", key=str(key), answer=answer)

    # --- the endpoint ---

    def headers(self, token=None, **extra):
        headers = {"Host": f"127.0.0.1:{self.port}", "Content-Type": "application/json",
                   "Authorization": f"Bearer {token or self.token}"}
        headers.update({k.replace("_", "-"): v for k, v in extra.items()})
        return headers

    def request(self, method, path, body=None, headers=None, timeout=150):
        """(status, headers as a list of pairs, body bytes) of one request on a fresh connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in (self.headers() if headers is None else headers).items():
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            response = conn.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            conn.close()

    def post(self, path, message, **extra):
        status, headers, body = self.request("POST", path, message, self.headers(**extra))
        return status, headers, (json.loads(body) if body else None)


def header(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def rpc_error(id, code, message):
    return {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"}


def threads_and_fds(pid):
    """(threads, open descriptors) of a process, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return threads, len(os.listdir(f"/proc/{pid}/fd"))


_PTRACE_DETACH, _PTRACE_SEIZE, _PTRACE_INTERRUPT = 17, 0x4206, 0x4207
_WALL = 0x40000000


@contextlib.contextmanager
def thread_stopped(tid):
    """Holds one thread of another process (a process's main thread has the process's id) in a
    tracing stop while the block runs; the process's other threads go on. Ends the test as skipped
    where this system may not trace the process."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long
    if libc.ptrace(_PTRACE_SEIZE, tid, None, None) != 0:
        import unittest
        raise unittest.SkipTest(f"cannot trace thread {tid}: {os.strerror(ctypes.get_errno())}")
    try:
        if libc.ptrace(_PTRACE_INTERRUPT, tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), "PTRACE_INTERRUPT")
        os.waitpid(tid, _WALL)  # returns once the thread has stopped
        with open(f"/proc/{tid}/task/{tid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        if state != "t":
            raise AssertionError(f"thread {tid} is in state {state!r}, not stopped")
        yield
    finally:
        # Detached by the thread that attached, as ptrace wants; the thread runs on.
        libc.ptrace(_PTRACE_DETACH, tid, None, None)

