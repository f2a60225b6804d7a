#!/usr/bin/env python3
"""Small command round trips: the shell's korrinDesktop.info() beside three bare mechanisms.

Each round starts, one after the other (the order rotates every round), the shell and three bare
WebKitGTK floors in plain C, all on one generated page:

  shell    build/dunmere; the page calls korrinDesktop.info() (the page bridge over the native
           __ipcInvoke of the shell's web-process extension, answered by the kr_info command).
           Between its batches the same page also times __ipcInvoke("kr_info", {}) without the
           bridge, to show what the bridge adds.
  fetch    build/bench/invoke_fetch; fetch("/call", {method: "POST"}) on the page's own custom
           scheme, answered on the main thread inside the scheme callback.
  reply    build/bench/invoke_reply; a script message handler registered with a reply, answered
           at once.
  message  build/bench/invoke_message; a web-process extension of its own
           (build/bench/invoke-message-ext/) defining a native function that sends a WebKit user
           message and resolves with the reply.
  platform build/transport_bench (bench/transport_bench.cpp): the shell's application layer and
           invoke extension without the shell, __ipcInvoke("bench_info", {}) answered at once
           with a fixed object. Not a floor: it tells the transport's cost from the shell's.

Once the page has loaded (and --delay ms have passed) it makes --warmup-calls untimed calls, then
--batches batches of --calls sequential calls (each awaited before the next), each batch timed
with performance.now(); every answer is checked. The figure is microseconds per call.

    python3 bench/invoke.py --rounds 4

The display, bus, collector, process and cleanup harness is the one of bench/startup.py.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import startup as h  # noqa: E402

# The shell must be no slower than the best floor.
GOAL = 1.0

FLOORS = [
    h.Program("fetch", h.BUILD / "bench" / "invoke_fetch", "floor"),
    h.Program("reply", h.BUILD / "bench" / "invoke_reply", "floor"),
    h.Program("message", h.BUILD / "bench" / "invoke_message", "floor"),
]
PLATFORM = h.Program("platform", h.BUILD / "transport_bench", "bench")
PROGRAMS = [h.SHELL, PLATFORM] + FLOORS
FLOOR_TARGETS = ["invoke_fetch", "invoke_reply", "invoke_message", "invoke_message_ext", "transport_bench"]
EXTENSION = h.BUILD / "bench" / "invoke-message-ext" / "invoke_message_ext.so"

LABELS = {
    "shell": "shell: korrinDesktop.info()",
    "shell-raw": "shell: __ipcInvoke, no bridge",
    "platform": "app layer alone: __ipcInvoke",
    "fetch": "floor: fetch POST, custom scheme",
    "reply": "floor: message handler w/ reply",
    "message": "floor: extension + user message",
}

INVOKE_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>invoke benchmark</title>
<script>
__PRELUDE__
const CALLS = __CALLS__, WARMUP = __WARMUP__, BATCHES = __BATCHES__, DELAY_MS = __DELAY__;
// The shell loads index.html as it is; each floor adds its mechanism's name as the fragment.
const MODE = location.hash.slice(1) || "shell";

function mechanisms() {
  if (MODE === "shell") {
    const raw = window.__ipcInvoke;
    if (typeof raw !== "function") throw new Error("the shell's page has no __ipcInvoke");
    const direct = {name: "shell-raw", via: '__ipcInvoke("kr_info", {})', call: () => raw("kr_info", {})};
    const kd = window.korrinDesktop;
    // The page bridge is still being finished; without it the shell is timed through the raw call.
    if (!kd || typeof kd.info !== "function") return [{...direct, name: "shell"}];
    return [{name: "shell", via: "korrinDesktop.info()", call: () => kd.info()}, direct];
  }
  if (MODE === "platform") {
    const raw = window.__ipcInvoke;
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
    return [{name: "message", via: "__floorInvoke", call: () => fn("info", {})}];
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

async function run() {
  const ms = mechanisms();
  const results = {};
  for (const m of ms) {
    await batch(m, WARMUP);
    results[m.name] = {via: m.via, us: []};
  }
  // With two mechanisms in one page (the shell's), their batches alternate.
  for (let b = 0; b < BATCHES; b++)
    for (const m of ms) results[m.name].us.push(await batch(m, CALLS));
  const sample = await ms[0].call();
  report({kind: "invoke", href: location.href, mode: MODE, results, answer_bytes: JSON.stringify(sample).length});
}

addEventListener("load", () => setTimeout(() => run().catch(e => report({kind: "error", message: String(e)})), DELAY_MS));
</script>
</head>
<body><h1>Invoke benchmark</h1></body>
</html>
"""


@dataclass
class Samples:
    us: list[float] = field(default_factory=list)
    via: str = ""
    answer_bytes: int = 0


def ensure_floors(build: bool) -> None:
    wanted = [p.binary for p in FLOORS] + [EXTENSION, PLATFORM.binary, h.BUILD / "webext" / "korrin-webext.so"]
    if all(p.exists() for p in wanted):
        return
    command = ["cmake", "--build", str(h.BUILD), f"-j{os.cpu_count() or 2}", "--target", *FLOOR_TARGETS]
    if not build:
        raise h.BenchError("missing floor programs; build with:\n  " + " ".join(command))
    print("building the floor programs ...", file=sys.stderr, flush=True)
    for argv in (["cmake", "-S", str(h.REPO), "-B", str(h.BUILD)], command):
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise h.BenchError(f"build failed ({' '.join(argv)}):\n{done.stderr[-3000:]}")
    missing = [str(p) for p in wanted if not p.exists()]
    if missing:
        raise h.BenchError("the build did not produce " + ", ".join(missing))


def measure(program: h.Program, web_root: Path, display: h.Display, collector: h.Collector, scratch: Path,
            args: argparse.Namespace) -> dict:
    collector.reset()
    run = h.start(program, web_root, display, scratch, args.timeout)
    try:
        got = collector.wait("invoke", args.timeout, run.proc, run.log)
        if not str(got.data.get("href", "")).startswith(program.scheme + "://"):
            raise h.BenchError(f"{program.name} showed {got.data.get('href')!r}, not its {program.scheme}:// page")
        return got.data
    finally:
        run.stop()


def order_of(round_index: int) -> list[h.Program]:
    # Rotating the order keeps drift of the machine from favouring whichever program runs first.
    k = round_index % len(PROGRAMS)
    return PROGRAMS[k:] + PROGRAMS[:k]


def median(xs: list[float]) -> float:
    return h.median(xs)


def body(args: argparse.Namespace, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    ensure_floors(build=not args.no_build)
    web_root = scratch / "site" / "web"  # shell.json would be looked for in site/, where there is none
    web_root.mkdir(parents=True)
    page = (INVOKE_PAGE.replace("__PRELUDE__", h.page_prelude(collector.url))
            .replace("__CALLS__", str(args.calls)).replace("__WARMUP__", str(args.warmup_calls))
            .replace("__BATCHES__", str(args.batches)).replace("__DELAY__", str(args.delay)))
    (web_root / "index.html").write_text(page)
    # h.start passes the benchmark's own environment on to transport_bench.
    os.environ.update({"TRANSPORT_BENCH_ROOT": str(web_root), "TRANSPORT_BENCH_START": "index.html#platform"})

    samples: dict[str, Samples] = {}
    for i in range(args.warmup + args.rounds):
        measured = i >= args.warmup
        label = f"round {i - args.warmup + 1}/{args.rounds}" if measured else f"warm-up {i + 1}"
        for program in order_of(i):
            data = measure(program, web_root, display, collector, scratch / f"round{i:02d}-{program.name}", args)
            for name, result in data["results"].items():
                us = [float(x) for x in result["us"]]
                print(f"{label:<13} {name:<9} " + "  ".join(f"{x:7.1f}" for x in us) + "  us/call"
                      f"   ({result['via']})", file=sys.stderr, flush=True)
                if measured:
                    s = samples.setdefault(name, Samples())
                    s.us.extend(us)
                    s.via = result["via"]
                    s.answer_bytes = int(data.get("answer_bytes", 0))

    shell = samples["shell"]
    floors = {p.name: samples[p.name] for p in FLOORS}
    best_name = min(floors, key=lambda n: median(floors[n].us))
    best = floors[best_name]
    print()
    print(f"small call: {args.rounds} rounds x {args.batches} batches x {args.calls} sequential calls per "
          f"program (warm-up {args.warmup_calls} calls per start), microseconds per call")
    head = f"{'mechanism':<34}{'median':>9}{'min':>9}{'max':>9}{'shell/this med':>16}{'shell/this min':>16}"
    print(head)
    print("-" * len(head))
    for name in ["shell", "shell-raw", "platform"] + [p.name for p in FLOORS]:
        if name not in samples:
            continue
        s = samples[name]
        print(f"{LABELS[name]:<34}{median(s.us):>9.1f}{min(s.us):>9.1f}{max(s.us):>9.1f}"
              f"{h.ratio(median(shell.us), median(s.us)):>16.3f}{h.ratio(min(shell.us), min(s.us)):>16.3f}")
    r_med = h.ratio(median(shell.us), median(best.us))
    r_min = h.ratio(min(shell.us), min(best.us))
    print(f"\nshell ({shell.via}) / best floor ({best_name}): {r_med:.3f} of the medians, {r_min:.3f} of the minimums"
          f"  goal<={GOAL}: {'ok' if r_med <= GOAL else 'OVER'}")
    print(f"answer size (JSON text): " + ", ".join(f"{n} {s.answer_bytes} B" for n, s in samples.items()))
    if args.json:
        args.json.write_text(json.dumps({k: v.__dict__ for k, v in samples.items()}, indent=1))
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    h.common_args(parser, default_rounds=4)
    parser.add_argument("--calls", type=int, default=2000, help="sequential calls in each timed batch")
    parser.add_argument("--batches", type=int, default=3, help="timed batches in each start")
    parser.add_argument("--warmup-calls", type=int, default=200, help="untimed calls first in each start")
    parser.add_argument("--delay", type=int, default=500, help="milliseconds the page waits after load before calling")
    return h.run_main(body, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
