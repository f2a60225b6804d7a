"""The control endpoint under abuse: 100,000 malformed or random requests, slow senders and bodies
that never end, floods of half-sent heads and of unauthenticated bodies, 500 requests at once on
slow relays, and a stop while relays wait. The shell must keep running and answering, spend no
thread on a head and no memory on a body it refuses, and give back every thread and descriptor
(read from /proc)."""

import json
import multiprocessing
import random
import select
import socket
import threading
import time
import unittest

from control_flood import BODY_LENGTH, HeadFlood, body_flood, proc_figures, real_requests
from control_hub import Hub, rpc_error, threads_and_fds
from harness import Session

FUZZ_REQUESTS = 100_000
FUZZ_WORKERS = 8


def exchange(port, data, timeout=5.0, shut=True):
    """Sends `data` on a new connection and reads until the server closes or `timeout` passes.
    Returns (what came back, seconds taken, whether the server ended the exchange)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may close first, as it should for garbage
        out = b""
        ended = False
        s.settimeout(timeout)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    ended = True
                    break
                out += chunk
        except socket.timeout:
            pass
        except OSError:
            ended = True  # reset
    return out, time.monotonic() - start, ended


def valid_head(port, token, path="/control", body=b"", extra=b""):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:" + str(port).encode() +
            b"\r\nAuthorization: Bearer " + token.encode() + b"\r\nContent-Type: application/json\r\n" +
            extra + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def read_json_answer(s):
    """Reads an answer whose JSON body ends in "}", or until the shell closes the connection."""
    answer = b""
    while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
        got = s.recv(65536)
        if not got:
            break
        answer += got
    return answer


def random_json(rng, depth=0):
    kind = rng.randrange(7 if depth < 4 else 4)
    if kind == 0:
        return rng.randrange(-10**6, 10**6)
    if kind == 1:
        return "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(0xA0, 0x3000), 0x2028, 10, 34, 92]))
                       for _ in range(rng.randrange(12)))
    if kind == 2:
        return rng.choice([True, False, None, 1.5e300])
    if kind == 3:
        return rng.random()
    if kind == 4:
        return [random_json(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {str(rng.randrange(100)): random_json(rng, depth + 1) for _ in range(rng.randrange(4))}


def fuzz_case(rng, port, token):
    """One malformed or random request as raw bytes."""
    body = json.dumps({"jsonrpc": "2.0", "id": rng.randrange(1000), "method": "m", "params": random_json(rng)}).encode()
    valid = valid_head(port, token, rng.choice(["/control", "/mcp"]), body)
    kind = rng.randrange(16)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(300)))
    if kind == 1:  # flipped bytes
        data = bytearray(valid)
        for _ in range(rng.randrange(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        return bytes(data)
    if kind == 2:  # cut anywhere
        return valid[:rng.randrange(len(valid))]
    if kind == 3:  # bytes inserted or removed
        data = bytearray(valid)
        for _ in range(rng.randrange(1, 6)):
            at = rng.randrange(len(data))
            if rng.random() < 0.5:
                del data[at]
            else:
                data[at:at] = bytes([rng.choice(b"\r\n :;,\x00\x7f\xff\t")])
        return bytes(data)
    if kind == 4:  # broken request lines
        return rng.choice([b"GET\r\n\r\n", b" / HTTP/1.1\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n", b"\x16\x03\x01\x02\x00",
                           b"POST /control HTTP/1.1 x\r\n\r\n", b"GET " + b"/" * 20000 + b" HTTP/1.1\r\n\r\n",
                           b"\r\n" * 50 + b"GET / HTTP/1.1\r\n\r\n", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"])
    if kind == 5:  # oversized or endless headers
        return b"GET /mcp HTTP/1.1\r\n" + b"X: " + b"a" * rng.randrange(60000, 80000) + b"\r\n\r\n"
    if kind == 6:
        return b"GET /mcp HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(rng.randrange(90, 200))) + b"\r\n"
    if kind == 7:  # bad Content-Length
        value = rng.choice([b"-1", b"abc", b"1, 2", b"99999999999999999999999", b"", b"0x10", b"+5", b"5 5"])
        return valid.replace(b"Content-Length: " + str(len(body)).encode(), b"Content-Length: " + value)
    if kind == 8:  # chunked, good and bad
        chunks = rng.choice([b"5\r\n{\"a\":\r\n3\r\n1}\n\r\n0\r\n\r\n", b"zz\r\nabc\r\n0\r\n\r\n",
                             b"ffffffffffffffffffff\r\n", b"3\r\nabcdef\r\n", b"1;" + b"e" * 5000 + b"\r\nx\r\n0\r\n\r\n"])
        head = valid_head(port, token).split(b"Content-Length")[0] + b"Transfer-Encoding: chunked\r\n\r\n"
        return head + chunks
    if kind == 9:  # invalid UTF-8 and odd JSON
        payload = rng.choice([b'{"id":"\xc3\x28"}', b'{"id":1,"method":"\xed\xa0\x80"}', b"\xef\xbb\xbf{}", b"{}" * 3,
                              b'{"a":1,"a":2,"id":1,"method":"m"}', b"1e999999", b'{"id":' + b"9" * 400 + b',"method":"m"}'])
        return valid_head(port, token, "/control", payload)
    if kind == 10:  # deep nesting
        depth = rng.randrange(900, 200000)
        payload = b'{"id":1,"method":"m","p":' + b"[" * depth + b"]" * depth + b"}"
        return valid_head(port, token, "/control", payload)
    if kind == 11:  # headers that matter, with odd values
        extra = rng.choice([b"Origin: \r\n", b"Host: localhost\r\n", b"Mcp-Session-Id: \xff\xfe\r\n",
                            b"X-Korrin-Session: " + bytes(rng.randrange(128, 256) for _ in range(40)) + b"\r\n",
                            b"Expect: 100-continue\r\n", b"Connection: close, keep-alive\r\n"])
        return valid_head(port, token, rng.choice(["/control", "/mcp"]), body, extra)
    if kind == 12:  # wrong or missing tokens
        return valid.replace(token.encode(), rng.choice([b"", token[:-1].encode(), b"x" * 43, token.encode() + b"="]))
    if kind == 13:  # two requests in one packet, the second broken
        return valid.replace(b"Content-Type", b"Connection: keep-alive\r\nContent-Type") + valid[:rng.randrange(len(valid))]
    if kind == 14:  # other methods and paths
        method = rng.choice([b"GET", b"DELETE", b"PUT", b"HEAD", b"OPTIONS", b"TRACE", b"CONNECT", b"post", b"X" * 50])
        return valid.replace(b"POST", method, 1)
    return valid  # some real relays in between


def fuzz_worker(args):
    port, token, seed, count = args
    rng = random.Random(seed)
    answered = closed = slowest = 0.0
    statuses = {}
    for _ in range(count):
        data = fuzz_case(rng, port, token)
        out, took, ended = exchange(port, data, timeout=30)
        slowest = max(slowest, took)
        if out.startswith(b"HTTP/1.1 "):
            answered += 1
            status = out[9:12].decode(errors="replace")
            statuses[status] = statuses.get(status, 0) + 1
        elif ended:
            closed += 1
        else:
            return {"hung": data[:200].hex()}
    return {"answered": answered, "closed": closed, "slowest": slowest, "statuses": statuses}


class ControlRobustnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session().__enter__()
        cls.hub = Hub(cls.session)
        cls.hub.start()
        # A warm-up of every kind of exchange first: WebKit and GLib open some descriptors and
        # threads of their own on first use, which stay.
        fuzz_worker((cls.hub.port, cls.hub.token, 99, 1000))
        cls.hub.mode(kind="delay", ms=100)
        cls.hub.post("/control", {"jsonrpc": "2.0", "id": 0, "method": "warm"})
        cls.hub.mode(kind="none")
        cls.hub.post("/control", {"jsonrpc": "2.0", "id": 0, "method": "warm"})
        time.sleep(4)  # the warm-up's connection threads end
        cls.baseline = threads_and_fds(cls.hub.shell.pid)

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        cls.session.__exit__(None, None, None)

    def setUp(self):
        self.hub.mode(kind="echo")

    def assert_answering(self):
        self.assertIsNone(self.hub.shell.proc.poll(), "the shell ended")
        status, _, body = self.hub.post("/control", {"jsonrpc": "2.0", "id": "alive", "method": "ping"})
        self.assertEqual((status, body["id"]), (200, "alive"))

    def assert_back_to_baseline(self, timeout=120):
        threads0, fds0 = self.baseline
        pid = self.hub.shell.pid

        def settled():
            threads, fds = threads_and_fds(pid)
            return threads <= threads0 + 4 and fds <= fds0 + 4
        try:
            self.session.wait_for(settled, timeout, "threads and descriptors to come back")
        except AssertionError:
            self.fail(f"before {self.baseline}, now {threads_and_fds(pid)}")

    def test_100000_malformed_or_random_requests(self):
        per = FUZZ_REQUESTS // FUZZ_WORKERS
        jobs = [(self.hub.port, self.hub.token, seed, per) for seed in range(FUZZ_WORKERS)]
        start = time.monotonic()
        with multiprocessing.get_context("fork").Pool(FUZZ_WORKERS) as pool:
            results = pool.map(fuzz_worker, jobs)
        took = time.monotonic() - start
        hung = [r for r in results if "hung" in r]
        self.assertEqual(hung, [], "requests left hanging")
        answered = sum(r["answered"] for r in results)
        closed = sum(r["closed"] for r in results)
        statuses = {}
        for r in results:
            for k, v in r["statuses"].items():
                statuses[k] = statuses.get(k, 0) + v
        print(f"\nfuzz: {answered + closed:.0f} requests in {took:.1f}s, {answered:.0f} answered, {closed:.0f} closed, "
              f"slowest {max(r['slowest'] for r in results):.2f}s, statuses {dict(sorted(statuses.items()))}")
        self.assertEqual(answered + closed, per * FUZZ_WORKERS)
        self.assert_answering()
        self.assert_back_to_baseline()

    def test_slow_senders_and_endless_bodies_are_cut_off_while_others_are_answered(self):
        port = self.hub.port
        outcomes = []

        connected = threading.Semaphore(0)

        def slow_head():
            with socket.create_connection(("127.0.0.1", port)) as s:
                start = time.monotonic()
                s.settimeout(1.2)
                connected.release()
                try:
                    for byte in b"POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + b"9" * 100:
                        s.send(bytes([byte]))
                        try:
                            if s.recv(100, socket.MSG_PEEK):
                                break
                        except socket.timeout:
                            pass
                except OSError:
                    pass
                s.settimeout(5)
                try:
                    got = s.recv(1000)
                except OSError:
                    got = b""
                outcomes.append(("head", got[:12], time.monotonic() - start, time.monotonic()))

        def endless_body():
            with socket.create_connection(("127.0.0.1", port)) as s:
                start = time.monotonic()
                s.sendall(valid_head(port, self.hub.token, body=b"{" * 1000)[:-990])
                connected.release()
                s.settimeout(60)
                got = s.recv(1000)
                outcomes.append(("body", got[:12], time.monotonic() - start, time.monotonic()))

        def silent():
            with socket.create_connection(("127.0.0.1", port)) as s:
                start = time.monotonic()
                connected.release()
                s.settimeout(60)
                got = s.recv(1000)
                outcomes.append(("silent", got, time.monotonic() - start, time.monotonic()))

        threads = [threading.Thread(target=fn) for fn in [slow_head] * 20 + [endless_body] * 5 + [silent] * 5]
        for t in threads:
            t.start()
        for _ in threads:
            self.assertTrue(connected.acquire(timeout=30), "a slow sender could not connect")
        # Meanwhile everybody else is served: each request while the silent senders, cut off
        # last, are all still connected, and none waits long for its answer.
        served = []
        for i in range(20):
            start = time.monotonic()
            status, _, body = self.hub.post("/control", {"jsonrpc": "2.0", "id": i, "method": "m"})
            self.assertEqual(status, 200)
            served.append((start, time.monotonic()))
            self.assertLess(served[-1][1] - start, 10)
        for t in threads:
            t.join(90)
        first_silent_cut = min((end for kind, _, _, end in outcomes if kind == "silent"), default=float("inf"))
        self.assertLess(served[-1][1], first_silent_cut, "the others waited for the slow senders")
        kinds = {}
        for kind, got, took, _ in outcomes:
            kinds.setdefault(kind, []).append((got, round(took, 1)))
        self.assertEqual(len(outcomes), 30, kinds)
        # Each limit counts on the server's clock from a moment after the sender's own start, so
        # it is a hard lower bound here; the upper bounds are loose, a busy machine only adds.
        for got, took in kinds["head"]:
            self.assertEqual(got, b"HTTP/1.1 408")
            self.assertGreaterEqual(took, 5)
            self.assertLess(took, 30)
        for got, took in kinds["body"]:
            self.assertEqual(got, b"HTTP/1.1 500")
            self.assertGreaterEqual(took, 20)
            self.assertLess(took, 45)
        for got, took in kinds["silent"]:
            self.assertEqual(got, b"")
            self.assertGreaterEqual(took, 30)
            self.assertLess(took, 55)
        self.assert_answering()
        self.assert_back_to_baseline()

    def test_500_requests_at_once_on_slow_relays(self):
        self.hub.mode(kind="delay", ms=3000)
        results = {}
        peak = [0]

        def one(i):
            status, _, body = self.hub.post("/control", {"jsonrpc": "2.0", "id": i, "method": "slow"},
                                            X_Korrin_Session=f"s{i % 7}")
            results[i] = (status, body)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(500)]
        start = time.monotonic()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads) and time.monotonic() - start < 120:
            peak[0] = max(peak[0], threads_and_fds(self.hub.shell.pid)[0])
            time.sleep(0.2)
        for t in threads:
            t.join(5)
        took = time.monotonic() - start
        print(f"\n500 slow relays answered in {took:.1f}s; peak {peak[0]} threads (baseline {self.baseline[0]})")
        self.assertEqual(len(results), 500)
        for i, (status, body) in results.items():
            self.assertEqual((status, body), (200, {"id": i, "jsonrpc": "2.0", "result": "late"}))
        self.assertLess(took, 60)
        self.assert_answering()
        self.assert_back_to_baseline()

    def test_stop_while_relays_wait(self):
        relayed = self.hub.driver.event_count("relay")
        self.hub.mode(kind="delay", ms=4000, report=True)
        results = {}

        def one(i):
            results[i] = self.hub.post("/control", {"jsonrpc": "2.0", "id": i, "method": "slow"})

        threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
        for t in threads:
            t.start()
        # The stop comes while all fifty wait for the page's late answers.
        self.hub.driver.wait_event("relay", count=relayed + 50, timeout=60)
        port = self.hub.port
        self.assertIsNone(self.hub.call("control.stop"))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        for t in threads:
            t.join(30)
        self.assertEqual(sorted(results), list(range(50)))
        for i, (status, _, body) in results.items():
            self.assertEqual((status, body), (200, {"id": i, "jsonrpc": "2.0", "result": "late"}))
        # Once they have all ended, the stopped server is gone with its socket and threads.
        self.assert_back_to_baseline()
        self.hub.start()
        self.hub.mode(kind="echo")
        self.assert_answering()

    def test_relays_that_fail_leave_nothing_behind(self):
        self.hub.mode(kind="none")
        for i in range(200):
            status, _, body = self.hub.post("/control", {"jsonrpc": "2.0", "id": i, "method": "m"})
            self.assertEqual(body, rpc_error(i, -32603, "Plenark's hub is not listening"))
        self.assert_back_to_baseline()

    def test_1000_idle_connections_take_no_more_than_the_bound_and_a_request_still_gets_through(self):
        # Any local user may connect without a token. The idle connections past the bound close
        # the oldest idle ones, so the shell never holds a thread for each of them.
        pid = self.hub.shell.pid
        idle = []
        try:
            for _ in range(1000):
                idle.append(socket.create_connection(("127.0.0.1", self.hub.port), timeout=10))
            start = time.monotonic()
            self.assert_answering()
            took = time.monotonic() - start
            # Answered while the flood was still held: the server closes every one of them once
            # it has been silent for 30 seconds, so a request let through only by waiting the
            # flood out would find none of them open.
            poller = select.poll()
            for conn in idle:
                poller.register(conn, select.POLLIN)
            ended = {fd for fd, _ in poller.poll(0)}
            still_open = sum(1 for conn in idle if conn.fileno() not in ended)
            # The idle ones past the bound are closed once they stayed silent for a moment.
            bound = self.baseline[0] + 256 + 8
            self.session.wait_for(lambda: threads_and_fds(pid)[0] <= bound, 25, "the idle connections to be cut")
            threads_during = threads_and_fds(pid)[0]
            print(f"\n1000 idle connections: {threads_during} threads (baseline {self.baseline[0]}), "
                  f"a request answered in {took:.2f}s with {still_open} of them open")
            self.assertGreater(still_open, 0)
        finally:
            for conn in idle:
                conn.close()
        self.assert_back_to_baseline()

    def test_a_flood_of_half_sent_heads_takes_no_thread_and_locks_no_request_out(self):
        # Any local user may connect: 1,100 connections that each send one byte of a head and
        # wait, opened 50 at a time and opened again as the shell closes them. The shell reads
        # heads on one loop, so the flood costs it no thread, and at its bound it closes the
        # connection that has waited longest, so a request sent whole is always admitted.
        pid = self.hub.shell.pid
        threads0 = proc_figures(pid)[0]
        peak = [threads0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], proc_figures(pid)[0])
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            with HeadFlood(self.hub.port) as flood:
                flood.wait_full()
                outcomes = real_requests(self.hub, 20)
                renewed = flood.closed_by_server
        finally:
            sampling.set()
            sampler.join()
        times = sorted(took for _, took in outcomes)
        print(f"\nhead flood of 1100: threads {threads0} -> peak {peak[0]}; 20 requests, median "
              f"{times[10]:.3f}s, slowest {times[-1]:.3f}s; {renewed} flood connections closed and opened again")
        self.assertEqual([status for status, _ in outcomes], [200] * 20)
        # Each answered well within a second; the bound is loose for a busy machine, where the
        # page's own answer may be slow, while a request locked out waits for 5 s or more.
        self.assertLess(times[10], 1.0)
        self.assertLess(times[-1], 3.0)
        # The loop's thread is in the baseline; a request's own thread comes and goes.
        self.assertLessEqual(peak[0], threads0 + 6)
        self.assert_back_to_baseline()

    def test_unauthenticated_4_mib_bodies_are_refused_from_the_head_and_never_held(self):
        # 400 connections with a foreign host, no token and a length of 4 MiB, each sending all of
        # that body but its last byte and then stalling: each is refused from its head, and no
        # body is read into memory.
        pid = self.hub.shell.pid
        baseline, peak, statuses = body_flood(self.hub.port, pid)
        rss_after = proc_figures(pid)[2]
        print(f"\nbody flood of 400 x 4 MiB: VmRSS {baseline:.0f} MiB -> peak {peak:.0f} MiB -> "
              f"{rss_after:.0f} MiB after; answers {statuses}")
        self.assertLess(peak - baseline, 50)
        self.assertLess(rss_after - baseline, 50)
        # A connection closed while its client was still sending may lose the answer to a reset.
        self.assertEqual(set(statuses) - {"403", "none"}, set(), statuses)
        self.assertGreater(statuses.get("403", 0), 0, statuses)
        self.assert_answering()
        self.assert_back_to_baseline()

    def test_100_continue_only_for_a_head_that_passed(self):
        port, token = self.hub.port, self.hub.token
        body = json.dumps({"jsonrpc": "2.0", "id": "c", "method": "m"}).encode()

        def head(host, with_token, length=len(body)):
            return (b"POST /control HTTP/1.1\r\nHost: " + host.encode() + b"\r\nContent-Type: application/json\r\n" +
                    (b"Authorization: Bearer " + token.encode() + b"\r\n" if with_token else b"") +
                    b"Expect: 100-continue\r\nContent-Length: " + str(length).encode() + b"\r\n\r\n")

        refused = [
            ("no token", head(f"127.0.0.1:{port}", False), b"HTTP/1.1 401 "),
            ("a bad host", head("evil", True), b"HTTP/1.1 403 "),
            # The length alone refuses it, before the host and the token, with no body sent.
            ("too long", head("evil", False, BODY_LENGTH + 1), b"HTTP/1.1 413 "),
        ]
        for name, data, status in refused:
            # The body is never sent: the answer must come from the head alone.
            out, _, ended = exchange(port, data, timeout=30, shut=False)
            self.assertTrue(out.startswith(status), (name, out[:200]))
            self.assertNotIn(b"100 Continue", out, name)
            self.assertIn(b"\r\nConnection: close\r\n", out, name)
            self.assertTrue(ended, name)

        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(head(f"127.0.0.1:{port}", True))
            interim = b""
            while b"\r\n\r\n" not in interim:
                chunk = s.recv(1000)
                self.assertTrue(chunk, interim)
                interim += chunk
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            answer = read_json_answer(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
        self.assertEqual(json.loads(answer.split(b"\r\n\r\n", 1)[1])["id"], "c")


    def test_a_chunked_body_past_4_mib_is_refused_as_it_arrives(self):
        # A chunked body declares no length: it is cut off one byte past 4 MiB, while the client
        # is still sending and without waiting for its last chunk, which never comes here.
        port = self.hub.port
        head = valid_head(port, self.hub.token).split(b"Content-Length")[0] + b"Transfer-Encoding: chunked\r\n\r\n"
        chunk = b"10000\r\n" + b" " * 0x10000 + b"\r\n"
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(head + chunk * (BODY_LENGTH // 0x10000 + 1))
            answer = read_json_answer(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
        self.assertIn(b"\r\nConnection: close\r\n", answer)
        self.assertEqual(json.loads(answer.split(b"\r\n\r\n", 1)[1]), rpc_error(None, -32000, "Too large"))
        self.assert_answering()



if __name__ == "__main__":
    unittest.main()
