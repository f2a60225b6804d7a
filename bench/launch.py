#!/usr/bin/env python3
"""Many launch paths: how long the shell takes to hand them to the page, and how long its main
loop stalls meanwhile. There is no floor program: a bare WebKitGTK program has no launch paths.

Each round, with --first files and --second files made once in the scratch folder:

  first   build/dunmere started with --first paths on its command line; wall time from spawn to
          the arrival at the collector of the page's report of korrinDesktop.launchFiles()
          (which it calls from its first script), and the same for a start without paths.
  second  with that shell running and its page listening (onOpenFiles), a second start with
          --second paths; wall time from the second start's spawn to the arrival of the page's
          report of the paths, and the longest round trip of korrinDesktop.info(), which the page
          calls one after the other meanwhile: the stall of the shell's main loop.

    python3 bench/launch.py --rounds 5                      # 3000 and 10000 paths
    python3 bench/launch.py --rounds 5 --first 3000 --second 10000

The display, bus, collector, process and cleanup harness is the one of bench/startup.py.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import startup as h  # noqa: E402

LAUNCH_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>launch paths benchmark</title>
<script>
__PRELUDE__
const kd = window.korrinDesktop;
let worst = 0, calls = 0, pinging = true, inFlightSince = 0;
kd.onOpenFiles(function (paths) {
  pinging = false;
  // The call in flight counts too: a stalled main loop answers it only after the paths.
  worst = Math.max(worst, performance.now() - inFlightSince);
  report({kind: "opened", count: paths.length, worstMs: worst, calls: calls});
});
kd.launchFiles().then(function (paths) {
  report({kind: "launch", count: paths.length});
  (async function () {
    while (pinging) {
      inFlightSince = performance.now();
      await kd.info();
      worst = Math.max(worst, performance.now() - inFlightSince);
      calls += 1;
    }
  })();
});
</script>
</head>
<body><h1>Launch paths benchmark</h1></body>
</html>
"""


def make_paths(folder: Path, count: int) -> list[str]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        path = folder / f"document-{i:05}.txt"
        if not path.exists():
            path.write_bytes(b"")
        paths.append(str(path))
    return paths


def first_start(web_root: Path, display: h.Display, collector: h.Collector, scratch: Path, timeout: float,
                paths: list[str]) -> tuple[float, h.Running]:
    collector.reset()
    running = h.start(h.SHELL, web_root, display, scratch, timeout, tuple(paths))
    report = collector.wait("launch", timeout, running.proc, running.log)
    if report.data["count"] != len(paths):
        raise h.BenchError(f"the page got {report.data['count']} launch paths of {len(paths)}")
    return (report.arrival - running.spawn_mono) * 1000, running


def second_start(running: h.Running, collector: h.Collector, scratch: Path, timeout: float,
                 paths: list[str]) -> tuple[float, float]:
    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    env.update({
        "XDG_DATA_HOME": str(scratch / "data"), "XDG_CONFIG_HOME": str(scratch / "config"),
        "XDG_CACHE_HOME": str(scratch / "cache"), "NO_AT_BRIDGE": "1",
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1", "DBUS_SESSION_BUS_ADDRESS": running.bus.address,
        "KORRIN_DESKTOP_ROOT": str(scratch / "unused"),
    })
    time.sleep(0.5)  # let the page's round trips settle into their pace
    spawn = time.monotonic()
    proc = subprocess.Popen([str(h.SHELL_BIN), *paths], env=env, cwd=scratch, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        report = collector.wait("opened", timeout, running.proc, running.log)
    finally:
        proc.wait(timeout=timeout)
    if report.data["count"] != len(paths):
        raise h.BenchError(f"the page got {report.data['count']} opened paths of {len(paths)}")
    return (report.arrival - spawn) * 1000, float(report.data["worstMs"])


def body(args: argparse.Namespace, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    web_root = scratch / "web"
    web_root.mkdir()
    (web_root / "index.html").write_text(
        LAUNCH_PAGE.replace("__PRELUDE__", h.page_prelude(collector.url)))
    first_paths = make_paths(scratch / "first-paths", args.first)
    second_paths = make_paths(scratch / "second-paths", args.second)
    figures: dict[str, list[float]] = {"no paths": [], "first": [], "second": [], "stall": []}
    for r in range(args.warmup + args.rounds):
        base = scratch / f"round{r:02}"
        empty_ms, running = first_start(web_root, display, collector, base / "empty", args.timeout, [])
        running.stop()
        first_ms, running = first_start(web_root, display, collector, base / "first", args.timeout, first_paths)
        second_ms, stall_ms = second_start(running, collector, base / "first", args.timeout, second_paths)
        running.stop()
        if r < args.warmup:
            continue
        for key, value in (("no paths", empty_ms), ("first", first_ms), ("second", second_ms), ("stall", stall_ms)):
            figures[key].append(value)
    print(f"launch paths: {args.first} at the first start, {args.second} at a second start; "
          f"{args.rounds} rounds (median, min, max in ms)")
    labels = {"no paths": "first start, no paths: spawn to launchFiles",
              "first": f"first start, {args.first} paths: spawn to launchFiles",
              "second": f"second start, {args.second} paths: spawn to onOpenFiles",
              "stall": "longest info() round trip meanwhile"}
    for key, label in labels.items():
        xs = figures[key]
        print(f"  {label:<52} {statistics.median(xs):9.1f} {min(xs):9.1f} {max(xs):9.1f}")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=1))
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    h.common_args(parser, default_rounds=5)
    parser.add_argument("--first", type=int, default=3000, help="paths on the first start's command line")
    parser.add_argument("--second", type=int, default=10000, help="paths on the second start's command line")
    args = parser.parse_args()

    def prepare(a: argparse.Namespace) -> None:
        h.build_programs([h.SHELL_BIN], ["dunmere"], build=not a.no_build)
        h.check_shell_root()

    return h.run_main(body, args, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
