"""Two floods that any local user can send to the control endpoint, and what the shell spends on
them, read from /proc: used by test_control_robust and by bench/control_flood.py.

    with HeadFlood(port) as flood:           # 1,100 connections that send one byte and wait
        flood.wait_full()
        outcomes = real_requests(hub, 20)    # [(status, seconds)], status None for no answer
    outcomes = body_flood(port, pid)         # 400 unauthenticated 4 MiB bodies, stalled
"""

import resource
import selectors
import socket
import threading
import time

HEAD_FLOOD = 1100
BODY_FLOOD = 400
BODY_LENGTH = 4 * 1024 * 1024


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def proc_figures(pid):
    """(threads, open descriptors, resident MiB) of a process."""
    import os
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return threads, fds, int(status["VmRSS"].split()[0]) / 1024


class HeadFlood:
    """Holds `count` connections open that have each sent one byte of a request head, opening
    `batch` every `every` seconds, and opens a new one for each that the server closes."""

    def __init__(self, port, count=HEAD_FLOOD, batch=50, every=0.05):
        raise_descriptor_limit()
        self.port, self.count, self.batch, self.every = port, count, batch, every
        self.sel = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.held = 0
        self.opened = 0
        self.closed_by_server = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(30)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()

    def wait_full(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.opened >= self.count:
                    return
            time.sleep(0.05)
        raise AssertionError(f"the flood opened only {self.opened} connections")

    def _open(self, n):
        for _ in range(n):
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                s.sendall(b"P")
                s.setblocking(False)
            except OSError:
                continue
            self.sel.register(s, selectors.EVENT_READ)
            with self.lock:
                self.held += 1
                self.opened += 1

    def _run(self):
        next_batch = time.monotonic()
        while not self.stop.is_set():
            for key, _ in self.sel.select(timeout=max(0.0, next_batch - time.monotonic())):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(s)
                    s.close()
                    with self.lock:
                        self.held -= 1
                        self.closed_by_server += 1
            if time.monotonic() >= next_batch:
                with self.lock:
                    missing = self.count - self.held
                self._open(min(self.batch, missing))
                next_batch = time.monotonic() + self.every


def real_requests(hub, n, every=0.0, timeout=15):
    """`n` requests with the right token, one after another: [(status or None, seconds)]."""
    outcomes = []
    for i in range(n):
        start = time.monotonic()
        try:
            status, _, _ = hub.request("POST", "/control", {"jsonrpc": "2.0", "id": i, "method": "m"},
                                       timeout=timeout)
        except OSError:
            status = None
        outcomes.append((status, time.monotonic() - start))
        if every:
            time.sleep(every)
    return outcomes


def body_flood(port, pid, count=BODY_FLOOD, hold=5.0, limit=120.0):
    """`count` connections that send a head with `Host: evil`, no token and a length of 4 MiB,
    then all of that body but its last byte, and stall for `hold` seconds once every one has sent
    it or was closed. Returns (baseline MiB, peak MiB while it ran, statuses seen)."""
    raise_descriptor_limit()
    baseline = proc_figures(pid)[2]
    head = (b"POST /control HTTP/1.1\r\nHost: evil\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(BODY_LENGTH).encode() + b"\r\n\r\n")
    chunk = b"x" * 65536
    sel = selectors.DefaultSelector()
    left = {}
    answers = {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(head)
        s.setblocking(False)
        left[s] = BODY_LENGTH - 1
        answers[s] = b""
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    peak = baseline
    start = time.monotonic()
    done_at = None
    last_sample = 0.0
    try:
        while time.monotonic() - start < limit:
            now = time.monotonic()
            if now - last_sample > 0.1:
                peak = max(peak, proc_figures(pid)[2])
                last_sample = now
            if done_at is None and all(n == 0 for n in left.values()):
                done_at = now
            if done_at is not None and now - done_at > hold:
                break
            for key, events in sel.select(timeout=0.1):
                s = key.fileobj
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        data = None
                    except OSError:
                        data = b""
                    if data:
                        answers[s] += data
                    elif data == b"":
                        sel.unregister(s)
                        left[s] = 0
                        continue
                if events & selectors.EVENT_WRITE and left[s] > 0:
                    try:
                        sent = s.send(chunk[:min(len(chunk), left[s])])
                        left[s] -= sent
                    except BlockingIOError:
                        pass
                    except OSError:
                        left[s] = 0
                    if left[s] == 0:
                        sel.modify(s, selectors.EVENT_READ)
    finally:
        statuses = {}
        for s, data in answers.items():
            status = data[9:12].decode(errors="replace") if data.startswith(b"HTTP/1.1 ") else "none"
            statuses[status] = statuses.get(status, 0) + 1
            s.close()
        sel.close()
    return baseline, peak, statuses
