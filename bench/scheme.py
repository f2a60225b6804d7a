#!/usr/bin/env python3
"""Throughput of the app scheme: the shell's korrin:// beside the bare program's bare://.

Each round starts both programs (the order flips every round) on one generated web root. Once its
page has loaded (and a short pause has let start-up work finish), the page times, with
performance.now():

  big    fetch("big.bin") of a 32 MiB file, read whole with arrayBuffer();
  small  500 distinct 2 KiB files fetched at once with Promise.all, each read whole;

checks what it got and sends the times to the collector. The benchmark prints medians, minimums
and the shell/bare ratios.

    python3 bench/scheme.py --rounds 10

The display, bus, collector, process and cleanup harness is the one of bench/startup.py.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from dataclasses import dataclass
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import startup as h  # noqa: E402

BIG_BYTES = 32 * 1024 * 1024
SMALL_BYTES = 2 * 1024
SMALL_COUNT = 500

SCHEME_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>scheme benchmark</title>
<script>
__PRELUDE__
const BIG_BYTES = __BIG__, SMALL_BYTES = __SMALL__, SMALL_COUNT = __COUNT__, DELAY_MS = __DELAY__;

function smallName(i) { return String(i).padStart(4, "0") + ".bin"; }

async function readAll(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(url + " answered " + response.status);
  return response.arrayBuffer();
}

async function run() {
  const t0 = performance.now();
  const big = await readAll("big.bin");
  const t1 = performance.now();
  if (big.byteLength !== BIG_BYTES) throw new Error("big.bin has " + big.byteLength + " bytes");

  const names = Array.from({length: SMALL_COUNT}, (_, i) => smallName(i));
  const t2 = performance.now();
  const parts = await Promise.all(names.map(n => readAll("small/" + n)));
  const t3 = performance.now();

  // Each small file starts with its own name, so a mixed-up answer is caught.
  const decoder = new TextDecoder();
  parts.forEach((p, i) => {
    const head = decoder.decode(new Uint8Array(p, 0, 8));
    if (p.byteLength !== SMALL_BYTES || head !== smallName(i))
      throw new Error("small/" + smallName(i) + " came back wrong (" + p.byteLength + " bytes, " + head + ")");
  });
  report({kind: "scheme", href: location.href, big_ms: t1 - t0, small_ms: t3 - t2});
}

addEventListener("load", () => setTimeout(() => run().catch(e => report({kind: "error", message: String(e)})), DELAY_MS));
</script>
</head>
<body><h1>Scheme benchmark</h1></body>
</html>
"""


@dataclass
class SchemeSample:
    program: str
    big_ms: float
    small_ms: float


def make_site(root: Path, collector_url: str, delay_ms: int) -> None:
    root.mkdir(parents=True)
    page = (SCHEME_PAGE.replace("__PRELUDE__", h.page_prelude(collector_url))
            .replace("__BIG__", str(BIG_BYTES)).replace("__SMALL__", str(SMALL_BYTES))
            .replace("__COUNT__", str(SMALL_COUNT)).replace("__DELAY__", str(delay_ms)))
    (root / "index.html").write_text(page)
    # Random bytes, so that nothing on the way can get away with less than the whole file.
    (root / "big.bin").write_bytes(os.urandom(BIG_BYTES))
    small = root / "small"
    small.mkdir()
    for i in range(SMALL_COUNT):
        name = f"{i:04d}.bin".encode()
        (small / name.decode()).write_bytes(name + os.urandom(SMALL_BYTES - len(name)))


def measure(program: h.Program, web_root: Path, display: h.Display, collector: h.Collector, scratch: Path,
            args: argparse.Namespace) -> SchemeSample:
    collector.reset()
    run = h.start(program, web_root, display, scratch, args.timeout)
    try:
        got = h.wait_on_own_page(collector, "scheme", run, args.timeout)
        return SchemeSample(program.name, float(got.data["big_ms"]), float(got.data["small_ms"]))
    finally:
        run.stop()


def body(args: argparse.Namespace, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    web_root = scratch / "site" / "web"
    make_site(web_root, collector.url, args.delay)

    samples = h.alternate_rounds(
        args, scratch, lambda program, folder: measure(program, web_root, display, collector, folder, args),
        lambda s: f"32 MiB {s.big_ms:8.1f} ms ({BIG_BYTES / 2**20 / (s.big_ms / 1000):6.0f} MiB/s)"
                  f"   {SMALL_COUNT} x 2 KiB {s.small_ms:8.1f} ms")

    sh, ba = samples["shell"], samples["bare"]
    h.print_table(f"scheme: {args.rounds} rounds, times in the page, medians and minimums", [
        ("one 32 MiB file", "ms", [s.big_ms for s in sh], [s.big_ms for s in ba], True),
        (f"{SMALL_COUNT} x 2 KiB at once", "ms", [s.small_ms for s in sh], [s.small_ms for s in ba], True),
    ])
    if args.json:
        args.json.write_text(json.dumps({k: [s.__dict__ for s in v] for k, v in samples.items()}, indent=1))
    ok = all(h.ratio(h.median(a), h.median(b)) <= h.GOAL for a, b in (
        ([s.big_ms for s in sh], [s.big_ms for s in ba]), ([s.small_ms for s in sh], [s.small_ms for s in ba])))
    print(f"\ngoal (shell/bare medians within {h.GOAL}x on both): {'met' if ok else 'NOT met'}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    h.common_args(parser)
    parser.add_argument("--delay", type=int, default=500, help="milliseconds the page waits after load before timing")
    return h.run_main(body, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
