#!/usr/bin/env python3
"""The control endpoint: a JSON-RPC echo through the shell's relay to the hub page and back,
beside a bare loopback HTTP echo server in C and the small-call round trip of the invoke
transport, all in one run.

    python3 bench/control.py --rounds 5

The shell runs in suite mode on a generated hub page that starts the control server and answers
every relayed message with its `params`. `build/bench/http_echo` (bench/http_echo.c) answers
every POST with its own body. Both are driven by the same client code: keep-alive connections
(one per client) posting `{"jsonrpc":"2.0","id":N,"method":"echo","params":{...}}` to
`/control` (the shell, with the Bearer token) or `/` (the floor), each request awaited before
the next, with 1 client and with 16 clients at once (16 processes). Every answer is checked: the
right id and the same params; any other answer, or none, counts as lost.

In every round, in turns that swap their order each round: the floor and the relay with 1 client
(--calls requests), then with 16 clients (--calls requests each), then the small call: the page
times --small-calls calls of korrinDesktop.info() back to back (asked for through the relay
itself, by the method "bench/small"; the relay is idle while it runs).

Goal: the relay's p50 with one client within the floor's p50 plus 1.5 times the small call's
round trip; no request lost.
"""

from __future__ import annotations

import argparse
import http.client
import json
import multiprocessing
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import startup as h  # noqa: E402

ECHO_BIN = h.BUILD / "bench" / "http_echo"

HUB_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hub</title><link rel="icon" href="data:,"></head>
<body><p>Control benchmark hub</p><script>
PRELUDE
const bridge = window.korrinDesktop;
async function small(calls) {
  for (let i = 0; i < 200; i++) await bridge.info();
  const start = performance.now();
  for (let i = 0; i < calls; i++) await bridge.info();
  return ((performance.now() - start) * 1000) / calls;
}
bridge.control.onRequest((message, session, reply) => {
  if (message.method === "bench/small") {
    small(message.params.calls).then((us) => reply({ jsonrpc: "2.0", id: message.id, result: { us } }));
    return;
  }
  reply({ jsonrpc: "2.0", id: message.id, result: message.params });
});
bridge.control.start().then((info) => report({ kind: "control", info }),
                             (e) => report({ kind: "error", message: String(e.message || e) }));
</script></body></html>
"""


def client(job):
    """One client: `count` requests on one kept-alive connection; (latencies in µs, lost, start, end)."""
    port, path, token, count, seed = job
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    latencies = []
    lost = 0
    begin = time.perf_counter()
    for i in range(count):
        rid = seed * 1_000_000 + i
        params = {"n": rid, "text": "a small JSON-RPC message \u00e9"}
        body = json.dumps({"jsonrpc": "2.0", "id": rid, "method": "echo", "params": params}).encode()
        start = time.perf_counter()
        try:
            conn.request("POST", path, body, headers)
            response = conn.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException):
            lost += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            continue
        latencies.append((time.perf_counter() - start) * 1e6)
        try:
            answer = json.loads(data)
        except ValueError:
            answer = None
        ok = response.status == 200 and isinstance(answer, dict) and (
            answer.get("params") == params and answer.get("id") == rid if not token else
            answer.get("result") == params and answer.get("id") == rid)
        if not ok:
            lost += 1
    end = time.perf_counter()
    conn.close()
    return latencies, lost, begin, end


def batch(pool, port, path, token, clients, calls, seed):
    jobs = [(port, path, token, calls, seed * 100 + c) for c in range(clients)]
    results = pool.map(client, jobs, chunksize=1) if clients > 1 else [client(jobs[0])]
    latencies = [x for r in results for x in r[0]]
    lost = sum(r[1] for r in results)
    span = max(r[3] for r in results) - min(r[2] for r in results)
    return {"latencies": latencies, "lost": lost, "rps": (len(latencies) - lost) / span if span > 0 else 0.0}


def percentile(xs, q):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def small_call(port, token, calls):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    body = json.dumps({"jsonrpc": "2.0", "id": "small", "method": "bench/small", "params": {"calls": calls}})
    conn.request("POST", "/control", body, {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json",
                                            "Authorization": f"Bearer {token}"})
    answer = json.loads(conn.getresponse().read())
    conn.close()
    return answer["result"]["us"]


def prepare(args):
    h.build_programs([h.SHELL_BIN, ECHO_BIN], ["dunmere", "http_echo"], not args.no_build)
    h.check_shell_root()


def body(args, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    site = scratch / "site"
    (site / "app").mkdir(parents=True)
    (site / "shell.json").write_text('{"suite":true}')
    (site / "app" / "index.html").write_text(HUB_PAGE.replace("PRELUDE", h.page_prelude(collector.url)))

    echo = subprocess.Popen([str(ECHO_BIN)], stdout=subprocess.PIPE, text=True, start_new_session=True)
    h.CLEANUP.add(lambda: h.stop_group(echo))
    echo_port = int(echo.stdout.readline())

    shell = h.start(h.SHELL, site / "app", display, scratch / "shell", args.timeout)
    info = collector.wait("control", args.timeout, shell.proc, shell.log).data["info"]
    port, token = info["port"], info["token"]
    print(f"shell control endpoint on port {port}; bare echo on port {echo_port}", file=sys.stderr)

    samples = {key: [] for key in ("echo-1", "relay-1", "echo-16", "relay-16")}
    rps = {key: [] for key in samples}
    lost = {key: 0 for key in samples}
    smalls = []
    with multiprocessing.get_context("fork").Pool(16) as pool:
        # Warm-up: connections, the page's code, the thread stacks.
        batch(pool, echo_port, "/", None, 16, 50, 0)
        batch(pool, port, "/control", token, 16, 50, 0)
        small_call(port, token, 200)
        for r in range(args.rounds):
            sides = [("echo", echo_port, "/", None), ("relay", port, "/control", token)]
            if r % 2:
                sides.reverse()
            for clients in (1, 16):
                for name, p, path, tok in sides:
                    got = batch(pool, p, path, tok, clients, args.calls, r + 1)
                    key = f"{name}-{clients}"
                    samples[key].extend(got["latencies"])
                    rps[key].append(got["rps"])
                    lost[key] += got["lost"]
            smalls.append(small_call(port, token, args.small_calls))
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    rows = [("bare C echo, 1 client", "echo-1"), ("shell relay, 1 client", "relay-1"),
            ("bare C echo, 16 clients", "echo-16"), ("shell relay, 16 clients", "relay-16")]
    print(f"\n{'':28}{'requests/s':>12}{'p50 µs':>10}{'p99 µs':>10}{'requests':>10}{'lost':>6}")
    for label, key in rows:
        print(f"{label:28}{statistics.median(rps[key]):12.0f}{percentile(samples[key], 0.5):10.0f}"
              f"{percentile(samples[key], 0.99):10.0f}{len(samples[key]):10d}{lost[key]:6d}")
    small = statistics.median(smalls)
    print(f"\nsmall call (korrinDesktop.info() in the hub page): median {small:.0f} µs "
          f"(rounds: {', '.join(f'{s:.0f}' for s in smalls)})")
    echo_p50, relay_p50 = percentile(samples["echo-1"], 0.5), percentile(samples["relay-1"], 0.5)
    budget = echo_p50 + 1.5 * small
    total_lost = sum(lost.values())
    verdict = "ok" if relay_p50 <= budget and total_lost == 0 else "OVER"
    print(f"goal: relay p50 {relay_p50:.0f} µs <= bare p50 {echo_p50:.0f} + 1.5 x small call {small:.0f} "
          f"= {budget:.0f} µs, no request lost ({total_lost} lost): {verdict}")
    print(f"relay cost over the bare echo, 1 client: {relay_p50 - echo_p50:.0f} µs "
          f"({(relay_p50 - echo_p50) / small:.2f} small calls)")
    if args.json:
        args.json.write_text(json.dumps({"samples": samples, "rps": rps, "lost": lost, "small": smalls}))
    shell.stop()
    return 0 if verdict == "ok" or not args.strict else 3


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=2000, help="requests of each client in each batch")
    parser.add_argument("--small-calls", type=int, default=2000)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--strict", action="store_true", help="exit with status 3 when the goal is missed")
    parser.add_argument("--json", type=Path)
    return h.run_main(body, parser.parse_args(), prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
