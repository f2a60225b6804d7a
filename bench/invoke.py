#!/usr/bin/env python3
"""Small command round trips: the shell's korrinDesktop.info() beside three bare mechanisms.

All programs run at once, each on the same generated page, and take turns: the benchmark hands
the turn to one page at a time (the order rotates every round), that page times one batch while
the others wait idle, reports, and hands the turn back. So every mechanism is timed under the
same conditions of the machine, batch after batch. The programs:

  shell    build/dunmere; the page calls korrinDesktop.info() (the page bridge over the native
           __ipcInvoke of the shell's web-process extension, answered by the kr_info command).
           In the same turn the page also times __ipcInvoke("kr_info", {}) without the bridge.
  platform build/transport_bench (bench/transport_bench.cpp): the shell's application layer and
           invoke extension without the shell; __ipcInvoke("bench_info", {}) answered at once
           with a fixed object. Not a floor: it tells the transport's cost from the shell's.
  fetch    build/bench/invoke_fetch (floor); fetch("/call", {method: "POST"}) on the page's own
           custom scheme, answered on the main thread inside the scheme callback.
  reply    build/bench/invoke_reply (floor); a script message handler registered with a reply,
           answered at once.
  message  build/bench/invoke_message (floor); a web-process extension of its own
           (build/bench/invoke-message-ext/) defining a native function that sends a WebKit user
           message and resolves with the reply. In the same turn the page also times that call
           inside two more promises, the layering a page bridge adds.
  socket   build/bench/invoke_socket (floor); a web-process extension of its own
           (build/bench/invoke-socket-ext/) that gets one end of a socket pair from the program
           once, then sends each call as one packet on it and resolves with the answering packet.

Once its page has loaded and --delay ms have passed, each page makes --warmup-calls untimed calls
of each of its mechanisms and reports ready. In each of its --rounds turns it times, for each of
its mechanisms, one batch of --calls sequential calls (each awaited before the next) with
performance.now(); every answer is checked. The figure is microseconds per call.

    python3 bench/invoke.py --rounds 30

The display, bus, collector, process and cleanup harness is the one of bench/startup.py.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from urllib.parse import parse_qs, urlparse

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import startup as h  # noqa: E402

# The shell must be no slower than the best floor.
GOAL = 1.0

FLOORS = [
    h.Program("fetch", h.BUILD / "bench" / "invoke_fetch", "floor"),
    h.Program("reply", h.BUILD / "bench" / "invoke_reply", "floor"),
    h.Program("message", h.BUILD / "bench" / "invoke_message", "floor"),
    h.Program("socket", h.BUILD / "bench" / "invoke_socket", "floor"),
]
PLATFORM = h.Program("platform", h.BUILD / "transport_bench", "korrin")
PROGRAMS = [h.SHELL, PLATFORM] + FLOORS
TARGETS = ["invoke_fetch", "invoke_reply", "invoke_message", "invoke_message_ext", "invoke_socket", "invoke_socket_ext",
           "transport_bench", "korrin-webext"]
EXTENSIONS = [h.BUILD / "bench" / "invoke-message-ext" / "invoke_message_ext.so",
              h.BUILD / "bench" / "invoke-socket-ext" / "invoke_socket_ext.so"]

ROWS = [
    ("shell", "shell: korrinDesktop.info()"),
    ("shell-raw", "shell: __ipcInvoke, no bridge"),
    ("platform", "app layer alone: __ipcInvoke"),
    ("fetch", "floor: fetch POST, custom scheme"),
    ("reply", "floor: message handler w/ reply"),
    ("message", "floor: extension + user message"),
    ("message-wrapped", "  the same in two more promises"),
    ("socket", "floor: extension + own socket"),
]

INVOKE_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>invoke benchmark</title>
<script>
__PRELUDE__
const CALLS = __CALLS__, WARMUP = __WARMUP__, DELAY_MS = __DELAY__, TURNS = __TURNS__;
// The shell loads index.html as it is; every other program adds its name as the fragment.
const MODE = location.hash.slice(1) || "shell";

function mechanisms() {
  if (MODE === "shell") {
    const raw = window.__ipcInvoke;
    if (typeof raw !== "function") throw new Error("the shell's page has no __ipcInvoke");
    const direct = {name: "shell-raw", via: '__ipcInvoke("kr_info", {})', call: () => raw("kr_info", {})};
    const kd = window.korrinDesktop;
    // Without the page bridge the shell is timed through the raw call, under its own name.
    if (!kd || typeof kd.info !== "function") return [{...direct, name: "shell"}];
    return [{name: "shell", via: "korrinDesktop.info()", call: () => kd.info()}, direct];
  }
  if (MODE === "platform") {
    const raw = window.__ipcInvoke;
    if (typeof raw !== "function") throw new Error("transport_bench's page has no __ipcInvoke");
    return [{name: "platform", via: '__ipcInvoke("bench_info", {})', call: () => raw("bench_info", {})}];
  }
  if (MODE === "fetch") {
    return [{name: "fetch", via: 'fetch("/call", POST)', call: () =>
      fetch("/call", {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({})})
        .then(r => r.json())}];
  }
  if (MODE === "reply") {
    const handler = window.webkit.messageHandlers.floor;
    return [{name: "reply", via: "webkit.messageHandlers.floor.postMessage", call: () => handler.postMessage({})}];
  }
  if (MODE === "message") {
    const fn = window.__floorInvoke;
    if (typeof fn !== "function") throw new Error("the floor's extension did not define __floorInvoke");
    const fail = (e) => { throw new Error(String(e)); };
    const wrapped = () => new Promise((resolve) => resolve(fn("info", {}))).then(undefined, fail);
    return [{name: "message", via: "__floorInvoke", call: () => fn("info", {})},
            {name: "message-wrapped", via: "__floorInvoke in two more promises", call: wrapped}];
  }
  if (MODE === "socket") {
    const fn = window.__floorInvoke;
    if (typeof fn !== "function") throw new Error("the floor's extension did not define __floorInvoke");
    return [{name: "socket", via: "__floorInvoke over its own socket", call: () => fn("info", {})}];
  }
  throw new Error("unknown mode " + MODE);
}

function check(answer) {
  if (answer === null || typeof answer !== "object" || answer.platform !== "linux")
    throw new Error("unexpected answer " + JSON.stringify(answer));
}

async function batch(m, n) {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) check(await m.call());
  return (performance.now() - t0) * 1000 / n;
}

// Answered only when the benchmark hands this page turn n.
function turn(n) {
  return fetch(TURNS + "?who=" + MODE + "&n=" + n, {mode: "no-cors", cache: "no-store"});
}

async function run() {
  const ms = mechanisms();
  for (const m of ms) await batch(m, WARMUP);
  const sample = await ms[0].call();
  report({kind: "ready:" + MODE, href: location.href, answer_bytes: JSON.stringify(sample).length,
          via: Object.fromEntries(ms.map(m => [m.name, m.via]))});
  for (let n = 1; ; n++) {
    await turn(n);
    const us = {};
    // A page with two mechanisms swaps their order every turn, so that neither always runs first
    // after the idle wait.
    for (const m of (n % 2 ? ms : [...ms].reverse())) us[m.name] = await batch(m, CALLS);
    report({kind: "batch:" + MODE + ":" + n, us});
  }
}

addEventListener("load", () => setTimeout(() => run().catch(e => report({kind: "error", message: String(e)})), DELAY_MS));
</script>
</head>
<body><h1>Invoke benchmark</h1></body>
</html>
"""


class Turns:
    """Holds each page's GET /turn?who=NAME&n=N until the benchmark has handed NAME its turn N."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._granted: dict[str, int] = {}
        self._closed = False
        turns = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:
                query = parse_qs(urlparse(self.path).query)
                who = query.get("who", [""])[0]
                n = int(query.get("n", ["0"])[0])
                with turns._cond:
                    turns._cond.wait_for(lambda: turns._closed or turns._granted.get(who, 0) >= n)
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *_args) -> None:
                pass

        self._server = h.QuietServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/turn"
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        self._key = h.CLEANUP.add(self._shutdown)

    def grant(self, who: str, n: int) -> None:
        with self._cond:
            self._granted[who] = n
            self._cond.notify_all()

    def _shutdown(self) -> None:
        with self._cond:
            # Lets every held request go, so that the server's threads end.
            self._closed = True
            self._cond.notify_all()
        self._server.shutdown()
        self._server.server_close()


@dataclass
class Samples:
    us: list[float] = field(default_factory=list)
    via: str = ""
    answer_bytes: int = 0


def ensure_built(build: bool) -> None:
    wanted = [p.binary for p in FLOORS] + [*EXTENSIONS, PLATFORM.binary, h.BUILD / "webext" / "korrin-webext.so"]
    h.build_programs(wanted, TARGETS, build)


def order_of(round_index: int, programs: list[h.Program]) -> list[h.Program]:
    # Rotating the order keeps any effect of the previous turn from always falling on the same program.
    k = round_index % len(programs)
    return programs[k:] + programs[:k]


def body(args: argparse.Namespace, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    ensure_built(build=not args.no_build)
    names = [n.strip() for n in args.programs.split(",") if n.strip()]
    programs = [p for p in PROGRAMS if p.name in names]
    if "shell" not in names or len(programs) != len(names) or not any(p in FLOORS for p in programs):
        raise h.BenchError("--programs takes shell, at least one floor (fetch, reply, message, socket) and maybe platform")

    turns = Turns()
    web_root = scratch / "site" / "web"  # shell.json would be looked for in site/, where there is none
    web_root.mkdir(parents=True)
    page = (INVOKE_PAGE.replace("__PRELUDE__", h.page_prelude(collector.url))
            .replace("__CALLS__", str(args.calls)).replace("__WARMUP__", str(args.warmup_calls))
            .replace("__DELAY__", str(args.delay)).replace("__TURNS__", json.dumps(turns.url)))
    (web_root / "index.html").write_text(page)
    # h.start passes the benchmark's own environment on to transport_bench.
    os.environ.update({"TRANSPORT_BENCH_ROOT": str(web_root), "TRANSPORT_BENCH_START": "index.html#platform"})

    samples: dict[str, Samples] = {}
    running: dict[str, h.Running] = {}
    try:
        for program in programs:
            running[program.name] = h.start(program, web_root, display, scratch / program.name, args.timeout)
        for program in programs:
            run = running[program.name]
            ready = collector.wait("ready:" + program.name, args.timeout, run.proc, run.log)
            if not str(ready.data.get("href", "")).startswith(program.scheme + "://"):
                raise h.BenchError(f"{program.name} showed {ready.data.get('href')!r}, not its {program.scheme}:// page")
            for name, via in ready.data["via"].items():
                samples[name] = Samples(via=via, answer_bytes=int(ready.data.get("answer_bytes", 0)))
        print(f"all {len(programs)} programs ready", file=sys.stderr, flush=True)

        for i in range(args.warmup + args.rounds):
            measured = i >= args.warmup
            label = f"round {i - args.warmup + 1}/{args.rounds}" if measured else f"warm-up {i + 1}"
            line = []
            for program in order_of(i, programs):
                run = running[program.name]
                turns.grant(program.name, i + 1)
                got = collector.wait(f"batch:{program.name}:{i + 1}", args.timeout, run.proc, run.log)
                for name, us in got.data["us"].items():
                    line.append(f"{name} {float(us):.1f}")
                    if measured:
                        samples[name].us.append(float(us))
            print(f"{label:<13} " + "  ".join(line) + "  (us/call)", file=sys.stderr, flush=True)
    finally:
        for run in running.values():
            run.stop()

    shell = samples["shell"]
    floors = {p.name: samples[p.name] for p in FLOORS if p in programs}
    best_name = min(floors, key=lambda n: h.median(floors[n].us))
    best = floors[best_name]
    print()
    print(f"small call: {args.rounds} turns of {args.calls} sequential calls for each mechanism, all programs running "
          f"and taking turns (warm-up {args.warmup_calls} calls and {args.warmup} turn(s)), microseconds per call")
    head = f"{'mechanism':<34}{'median':>9}{'min':>9}{'max':>9}{'shell/this med':>16}{'per round':>11}"
    print(head)
    print("-" * len(head))
    for name, label in ROWS:
        if name not in samples:
            continue
        s = samples[name]
        print(f"{label:<34}{h.median(s.us):>9.1f}{min(s.us):>9.1f}{max(s.us):>9.1f}"
              f"{h.ratio(h.median(shell.us), h.median(s.us)):>16.3f}"
              f"{h.median([h.ratio(a, b) for a, b in zip(shell.us, s.us)]):>11.3f}")
    r_med = h.ratio(h.median(shell.us), h.median(best.us))
    r_min = h.ratio(min(shell.us), min(best.us))
    # Turns next to each other saw nearly the same machine; the ratio within each round cancels
    # the drift of the load between rounds, which the medians of the whole run do not.
    per_round = h.median([h.ratio(a, b) for a, b in zip(shell.us, best.us)])
    print(f"\nshell ({shell.via}) / best floor ({best_name}):")
    print(f"  median of the ratios within each round {per_round:.3f}   goal<={GOAL}: {'ok' if per_round <= GOAL else 'OVER'}")
    print(f"  ratio of the medians {r_med:.3f}, of the minimums {r_min:.3f}")
    for name, what in (("shell-raw", "the shell without the bridge"), ("platform", "the application layer alone")):
        if name in samples:
            s = samples[name]
            print(f"{what} / best floor: median of the ratios within each round "
                  f"{h.median([h.ratio(a, b) for a, b in zip(s.us, best.us)]):.3f}, ratio of the medians "
                  f"{h.ratio(h.median(s.us), h.median(best.us)):.3f}")
    print("answer (JSON text): " + ", ".join(f"{n} {s.answer_bytes} B" for n, s in samples.items()))
    if args.json:
        args.json.write_text(json.dumps({k: v.__dict__ for k, v in samples.items()}, indent=1))
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    h.common_args(parser, default_rounds=12)
    parser.add_argument("--calls", type=int, default=2000, help="sequential calls in each timed batch")
    parser.add_argument("--warmup-calls", type=int, default=200, help="untimed calls of each mechanism first")
    parser.add_argument("--delay", type=int, default=500, help="milliseconds the page waits after load before calling")
    parser.add_argument("--programs", default=",".join(p.name for p in PROGRAMS),
                        help="comma-separated programs to run (shell and at least one floor)")
    return h.run_main(body, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
