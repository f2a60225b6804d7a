#!/usr/bin/env python3
"""Two floods against the control endpoint of the real shell, with what they cost it.

    python3 bench/control_flood.py [--seconds 30]

The shell (build/dunmere, or $DUNMERE) runs in suite mode on the control tests' fixture hub page
(tests/e2e/control_hub.py), under its own Xvfb and session bus, and starts its control server.

1. Head flood: 1,100 connections that each send one byte of a request head and wait, 50 opened
   every 50 ms, each one that the shell closes opened again, held for --seconds; meanwhile one
   request with the right token every half second. Reports the shell's threads and descriptors
   (from /proc/PID/task and /proc/PID/fd) before, at their peak and after, the real requests
   refused or unanswered, and their slowest answer.
2. Body flood: 400 connections with `Host: evil`, no token and `Content-Length: 4194304`, each
   sending all of that body but its last byte and then stalling. Reports the shell's VmRSS
   before, at its peak during the flood, and 5 seconds after the connections closed.

First, without a flood, the round trip of one request (the page answers at once): the median of
300 on one kept-alive connection (the first 50 left out) and of 100 on a new connection each.
"""

import argparse
import http.client
import json
import statistics
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from control_flood import HeadFlood, body_flood, proc_figures, real_requests  # noqa: E402
from control_hub import Hub  # noqa: E402
from harness import Session  # noqa: E402


def round_trips(hub):
    conn = http.client.HTTPConnection("127.0.0.1", hub.port)
    headers = hub.headers()
    kept = []
    for i in range(300):
        start = time.perf_counter()
        conn.request("POST", "/control", json.dumps({"jsonrpc": "2.0", "id": i, "method": "m"}), headers)
        conn.getresponse().read()
        kept.append((time.perf_counter() - start) * 1e6)
    conn.close()
    fresh = []
    for i in range(100):
        start = time.perf_counter()
        hub.request("POST", "/control", {"jsonrpc": "2.0", "id": i, "method": "m"})
        fresh.append((time.perf_counter() - start) * 1e6)
    print(f"round trip: p50 {statistics.median(kept[50:]):.0f} µs kept alive, "
          f"{statistics.median(fresh[20:]):.0f} µs on a new connection each")


def head_flood(hub, seconds):
    pid = hub.shell.pid
    before = proc_figures(pid)
    peak = list(before)
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            figures = proc_figures(pid)
            peak[0], peak[1] = max(peak[0], figures[0]), max(peak[1], figures[1])
            time.sleep(0.1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    with HeadFlood(hub.port) as flood:
        flood.wait_full()
        outcomes = real_requests(hub, int(seconds * 2), every=0.5)
        renewed = flood.closed_by_server
    stop.set()
    sampler.join()
    time.sleep(5)
    after = proc_figures(pid)
    refused = sum(1 for status, _ in outcomes if status != 200)
    print(f"head flood: threads {before[0]} -> peak {peak[0]} -> {after[0]} after; "
          f"descriptors {before[1]} -> peak {peak[1]} -> {after[1]} after; "
          f"{refused} of {len(outcomes)} real requests refused or unanswered "
          f"(statuses {sorted(set(s for s, _ in outcomes), key=str)}); "
          f"slowest answer {max(t for _, t in outcomes):.2f}s; {renewed} flood connections closed by the shell")


def rss_flood(hub):
    pid = hub.shell.pid
    baseline, peak, statuses = body_flood(hub.port, pid)
    time.sleep(5)
    after = proc_figures(pid)[2]
    print(f"body flood: VmRSS {baseline:.0f} MiB -> peak {peak:.0f} MiB -> {after:.0f} MiB 5 s after; "
          f"answers {statuses}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    with Session() as session:
        hub = Hub(session)
        hub.start()
        hub.mode(kind="echo")
        hub.post("/control", {"jsonrpc": "2.0", "id": 0, "method": "warm"})
        time.sleep(3)
        round_trips(hub)
        head_flood(hub, args.seconds)
        rss_flood(hub)
        hub.close()


if __name__ == "__main__":
    main()
