#!/usr/bin/env python3
"""Memory of the program under a burst of app-scheme fetches: the shell's korrin:// beside the
bare program's bare://.

Each round starts both programs (the order flips every round) on one generated web root holding
`asset.bin` (1 MiB of random bytes). Once its page has loaded it fetches the asset a few times
(warm-up, so that code paths and caches of the first fetches are in place), reports "before", and
a second later fetches it --fetches times (1,000) at once, each read whole with arrayBuffer() and
its size checked. The benchmark reads the resident memory of the program's own process (the UI
process, where scheme answers are made; not the web and network processes) from /proc:

  before  VmRSS when the page reports "before";
  peak    the highest VmRSS sampled every 10 ms from then until the burst has ended;
  after   VmRSS --settle seconds (5) after the page reported the end of the burst.

    python3 bench/scheme_burst.py --rounds 5

The display, bus, collector, process and cleanup harness is the one of bench/startup.py.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import startup as h  # noqa: E402

ASSET_BYTES = 1024 * 1024

BURST_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>scheme burst benchmark</title>
<script>
__PRELUDE__
const ASSET_BYTES = __ASSET__, FETCHES = __FETCHES__, DELAY_MS = __DELAY__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function readAll(i) {
  const response = await fetch("asset.bin?n=" + i, {cache: "no-store"});
  if (!response.ok) throw new Error("asset.bin answered " + response.status);
  const bytes = await response.arrayBuffer();
  if (bytes.byteLength !== ASSET_BYTES) throw new Error("asset.bin has " + bytes.byteLength + " bytes");
  return bytes.byteLength;
}

async function run() {
  for (let i = 0; i < 20; i++) await readAll("warm" + i);
  await sleep(DELAY_MS);
  report({kind: "before", href: location.href});
  await sleep(1000);
  const t0 = performance.now();
  const sizes = await Promise.all(Array.from({length: FETCHES}, (_, i) => readAll(i)));
  report({kind: "done", ms: performance.now() - t0, fetched: sizes.length});
}

addEventListener("load", () => run().catch(e => report({kind: "error", message: String(e)})));
</script>
</head>
<body><h1>Scheme burst benchmark</h1></body>
</html>
"""


@dataclass
class BurstSample:
    program: str
    before_mib: float
    peak_mib: float
    after_mib: float
    burst_ms: float


def rss_kib(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        return None
    return None


class PeakSampler:
    """The highest VmRSS of one process, sampled every 10 ms on a thread of its own."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid) or 0)
            time.sleep(0.01)

    def stop(self) -> int:
        self._stop.set()
        self._thread.join()
        return self.peak


def make_site(root: Path, collector_url: str, args: argparse.Namespace) -> None:
    root.mkdir(parents=True)
    page = (BURST_PAGE.replace("__PRELUDE__", h.page_prelude(collector_url))
            .replace("__ASSET__", str(ASSET_BYTES)).replace("__FETCHES__", str(args.fetches))
            .replace("__DELAY__", str(args.delay)))
    (root / "index.html").write_text(page)
    (root / "asset.bin").write_bytes(os.urandom(ASSET_BYTES))


def measure(program: h.Program, web_root: Path, display: h.Display, collector: h.Collector, scratch: Path,
            args: argparse.Namespace) -> BurstSample:
    collector.reset()
    run = h.start(program, web_root, display, scratch, args.timeout)
    try:
        h.wait_on_own_page(collector, "before", run, args.timeout)
        before = rss_kib(run.proc.pid) or 0
        sampler = PeakSampler(run.proc.pid)
        try:
            done = collector.wait("done", args.timeout, run.proc, run.log)
        finally:
            peak = sampler.stop()
        time.sleep(args.settle)
        after = rss_kib(run.proc.pid) or 0
        return BurstSample(program.name, before / 1024, max(peak, before) / 1024, after / 1024,
                           float(done.data["ms"]))
    finally:
        run.stop()


def body(args: argparse.Namespace, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    web_root = scratch / "site" / "web"
    make_site(web_root, collector.url, args)

    samples = h.alternate_rounds(
        args, scratch, lambda program, folder: measure(program, web_root, display, collector, folder, args),
        lambda s: f"before {s.before_mib:7.1f} MiB  peak {s.peak_mib:7.1f} MiB  after {s.after_mib:7.1f} MiB  "
                  f"burst {s.burst_ms:8.1f} ms")

    sh, ba = samples["shell"], samples["bare"]
    h.print_table(f"scheme burst: {args.fetches} x 1 MiB at once, {args.rounds} rounds, VmRSS of the UI process", [
        ("before", "MiB", [s.before_mib for s in sh], [s.before_mib for s in ba], False),
        ("peak", "MiB", [s.peak_mib for s in sh], [s.peak_mib for s in ba], False),
        (f"after (+{args.settle:g} s)", "MiB", [s.after_mib for s in sh], [s.after_mib for s in ba], False),
        ("burst in the page", "ms", [s.burst_ms for s in sh], [s.burst_ms for s in ba], False),
    ])
    back = [s.after_mib / s.before_mib for s in sh]
    print(f"\nshell after/before, median: {h.median(back):.3f} (goal: at most 1.10)")
    if args.json:
        args.json.write_text(json.dumps({k: [s.__dict__ for s in v] for k, v in samples.items()}, indent=1))
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    h.common_args(parser, default_rounds=5)
    parser.add_argument("--fetches", type=int, default=1000, help="fetches of the 1 MiB asset made at once")
    parser.add_argument("--delay", type=int, default=2000, help="milliseconds the page waits after the warm-up")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after the burst before 'after' is read")
    return h.run_main(body, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
