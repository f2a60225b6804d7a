#!/usr/bin/env python3
"""Large byte bodies through the shell's command transport, beside plain C doing the same I/O.

Each round runs, one after the other (the order flips every round):

  shell  build/transport_bench: a program on the shell's application layer and invoke extension,
         with two commands. Its page times, with performance.now(), --reps times over:
           to the page   __ipcInvoke("bench_read") answered with resolve_fd on the opened file:
                         the Uint8Array of the whole file arrives in the page;
           to the shell  __ipcInvoke("bench_write", thoseBytes, {headers: {"x-bench-name": ...}}):
                         the bytes reach the command as platform::Bytes, which writes them to a
                         temporary file, fsyncs, closes and renames it; the promise resolves.
  C      build/bench/bytes_floor, a fresh process for each figure:
           read          open + malloc + read() of the whole file into fresh memory;
           write         the file's bytes already in memory (not timed): open a temporary file,
                         write, fsync, close, rename.

Both read the same warm file (written and fsynced once at the start, never dropped from the page
cache) and write into the same folder; every written file is compared with the source, then
removed before the next figure, so neither side pays for freeing the last one. Once per round,
`bytes_floor pieces` also times the steps of the shell's paths outside WebKit.

    python3 bench/bytes.py --rounds 5

The display, bus, collector, process and cleanup harness is the one of bench/startup.py.
"""

from __future__ import annotations

import argparse
import filecmp
import json
import os
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import startup as h  # noqa: E402

GOAL = 1.5
TRANSPORT_BIN = h.BUILD / "transport_bench"
FLOOR_BIN = h.BUILD / "bench" / "bytes_floor"
TRANSPORT = h.Program("transport", TRANSPORT_BIN, "korrin")
TARGETS = ["transport_bench", "bytes_floor", "korrin-webext"]

BYTES_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>bytes benchmark</title>
<script>
__PRELUDE__
const SIZE = __SIZE__, REPS = __REPS__, DELAY_MS = __DELAY__, TAG = __TAG__;
// [offset, byte] pairs of the source file, so that a wrong or shifted answer is caught.
const SAMPLES = __SAMPLES__;

async function run() {
  const invoke = window.__ipcInvoke;
  if (typeof invoke !== "function") throw new Error("the page has no __ipcInvoke");
  const reps = [];
  for (let i = 0; i < REPS; i++) {
    const t0 = performance.now();
    let bytes = await invoke("bench_read", {});
    const t1 = performance.now();
    if (!(bytes instanceof Uint8Array) || bytes.length !== SIZE)
      throw new Error("bench_read gave " + (bytes && bytes.length) + " bytes, not " + SIZE);
    for (const [offset, value] of SAMPLES)
      if (bytes[offset] !== value) throw new Error("byte " + offset + " is " + bytes[offset] + ", not " + value);

    const name = TAG + "-" + i + ".bin";
    const t2 = performance.now();
    const answer = await invoke("bench_write", bytes, {headers: {"x-bench-name": name}});
    const t3 = performance.now();
    if (!answer || answer.bytes !== SIZE) throw new Error("bench_write answered " + JSON.stringify(answer));
    reps.push({name, read_ms: t1 - t0, write_ms: t3 - t2, handler: answer,
               write_start_epoch_ms: performance.timeOrigin + t2, write_end_epoch_ms: performance.timeOrigin + t3});
    bytes = null;
  }
  report({kind: "bytes", href: location.href, reps});
}

addEventListener("load", () => setTimeout(() => run().catch(e => report({kind: "error", message: String(e)})), DELAY_MS));
</script>
</head>
<body><h1>Bytes benchmark</h1></body>
</html>
"""


def ensure_built(build: bool) -> None:
    h.build_programs([TRANSPORT_BIN, FLOOR_BIN, h.BUILD / "webext" / "korrin-webext.so"], TARGETS, build)


def floor(*argv: str) -> dict:
    done = subprocess.run([str(FLOOR_BIN), *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise h.BenchError(f"bytes_floor {' '.join(argv)} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def check_and_remove(written: Path, source: Path) -> None:
    if not written.exists():
        raise h.BenchError(f"{written} was not written")
    if not filecmp.cmp(written, source, shallow=False):
        raise h.BenchError(f"{written} differs from {source}")
    written.unlink()


def measure_shell(web_root: Path, source: Path, out: Path, display: h.Display, collector: h.Collector, scratch: Path,
                  tag: str, args: argparse.Namespace, samples: list[list[int]]) -> list[dict]:
    page = (BYTES_PAGE.replace("__PRELUDE__", h.page_prelude(collector.url))
            .replace("__SIZE__", str(args.size)).replace("__REPS__", str(args.reps))
            .replace("__DELAY__", str(args.delay)).replace("__TAG__", json.dumps(tag))
            .replace("__SAMPLES__", json.dumps(samples)))
    (web_root / "index.html").write_text(page)
    # h.start passes the benchmark's own environment on to the program.
    os.environ.update({"TRANSPORT_BENCH_ROOT": str(web_root), "TRANSPORT_BENCH_FILE": str(source),
                       "TRANSPORT_BENCH_OUT": str(out)})
    collector.reset()
    run = h.start(TRANSPORT, web_root, display, scratch, args.timeout)
    try:
        got = collector.wait("bytes", args.timeout + args.reps * 30, run.proc, run.log)
        if not str(got.data.get("href", "")).startswith("korrin://"):
            raise h.BenchError(f"transport_bench showed {got.data.get('href')!r}, not its korrin:// page")
    finally:
        run.stop()
    reps = got.data["reps"]
    for r in reps:
        check_and_remove(out / r["name"], source)
    return reps


def measure_floor(source: Path, out: Path, tag: str, reps: int) -> list[dict]:
    results = []
    for i in range(reps):
        name = f"{tag}-{i}.bin"
        read = floor("read", str(source))
        if read["bytes"] != source.stat().st_size:
            raise h.BenchError(f"bytes_floor read {read['bytes']} bytes")
        write = floor("write", str(source), str(out), name)
        check_and_remove(out / name, source)
        results.append({"read_ms": read["read_ms"], "write_ms": write["write_ms"], "write": write})
    return results


def body(args: argparse.Namespace, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    ensure_built(build=not args.no_build)
    web_root = scratch / "site" / "web"
    web_root.mkdir(parents=True)
    out = scratch / "out"
    out.mkdir()
    source = scratch / "source.bin"
    print(f"writing {args.size / 2**20:g} MiB of random bytes to {source} ...", file=sys.stderr, flush=True)
    samples = h.make_source(source, args.size)

    shell: list[dict] = []
    plain: list[dict] = []
    pieces: list[dict] = []
    for i in range(args.warmup + args.rounds):
        measured = i >= args.warmup
        label = f"round {i - args.warmup + 1}/{args.rounds}" if measured else f"warm-up {i + 1}"
        for side in (("shell", "C") if i % 2 == 0 else ("C", "shell")):
            tag = f"r{i:02d}-{side}"
            if side == "shell":
                got = measure_shell(web_root, source, out, display, collector, scratch / f"round{i:02d}-shell", tag,
                                    args, samples)
            else:
                got = measure_floor(source, out, tag, args.reps)
            for r in got:
                print(f"{label:<13} {side:<5} to the page {r['read_ms']:8.1f} ms   to the shell {r['write_ms']:8.1f} ms",
                      file=sys.stderr, flush=True)
            if measured:
                (shell if side == "shell" else plain).extend(got)
        p = floor("pieces", str(source), str(out))
        if measured:
            pieces.append(p)

    mib = args.size / 2**20
    print()
    print(f"bytes: {args.rounds} rounds x {args.reps} of each, {mib:g} MiB, milliseconds, medians and minimums "
          f"(shell and C alternating)")
    head = (f"{'direction':<34}{'shell med':>11}{'shell min':>11}{'C med':>11}{'C min':>11}"
            f"{'ratio med':>11}{'ratio min':>11}  goal<={GOAL}")
    print(head)
    print("-" * len(head))
    ok = True
    for title, key in ((f"to the page ({mib:g} MiB)", "read_ms"), (f"to the shell ({mib:g} MiB, fsync)", "write_ms")):
        s = [r[key] for r in shell]
        c = [r[key] for r in plain]
        rm, rn = h.ratio(h.median(s), h.median(c)), h.ratio(min(s), min(c))
        ok = ok and rm <= GOAL
        print(f"{title:<34}{h.median(s):>11.1f}{min(s):>11.1f}{h.median(c):>11.1f}{min(c):>11.1f}"
              f"{rm:>11.3f}{rn:>11.3f}  {'ok' if rm <= GOAL else 'OVER'}")
    print(f"\ngoal (shell/C medians within {GOAL}x in both directions): {'met' if ok else 'NOT met'}")

    # Where the time to the shell goes. The command's own steps are timed in the command; the
    # rest is the page's time before the command was entered and after it answered (wall clocks
    # of two processes, so only to about a millisecond).
    def med(xs):
        return h.median(list(xs))

    print("\nto the shell, where the time goes (medians, ms)")
    print(f"  shell: before the command {med(r['handler']['entered_epoch_ms'] - r['write_start_epoch_ms'] for r in shell):8.1f}"
          f"   (page array -> memfd, message, mmap)")
    print(f"         write() from the map {med(r['handler']['write_ms'] for r in shell):6.1f}"
          f"   fsync {med(r['handler']['fsync_ms'] for r in shell):6.1f}"
          f"   open+close+rename {med(r['handler']['open_ms'] + r['handler']['close_ms'] + r['handler']['rename_ms'] for r in shell):5.1f}")
    print(f"         after the command {med(r['write_end_epoch_ms'] - r['handler']['left_epoch_ms'] for r in shell):8.1f}"
          f"   (reply, promise)")
    print(f"  C:     write() from the heap {med(r['write']['write_only_ms'] for r in plain):6.1f}"
          f"   fsync {med(r['write']['fsync_ms'] for r in plain):6.1f}"
          f"   open+close+rename {med(r['write']['open_ms'] + r['write']['close_ms'] + r['write']['rename_ms'] for r in plain):5.1f}")

    print("\nthe shell's steps outside WebKit (bytes_floor pieces, medians, ms)")
    for key, what in (
        ("jsc_alloc_ms", "to the page: jsc_value_new_typed_array"),
        ("jsc_pread_ms", "to the page: pread into that array"),
        ("malloc_pread_ms", "            pread into malloc'ed memory"),
        ("memfd_fill_ms", "to the shell: page bytes -> memfd"),
        ("mmap_ms", "to the shell: mmap of the memfd"),
        ("write_from_map_ms", "to the shell: write() from the map"),
        ("fsync_after_map_ms", "              fsync after it"),
        ("unmap_close_ms", "              munmap + close of the memfd"),
        ("write_from_heap_ms", "C: write() from malloc'ed memory"),
        ("fsync_after_heap_ms", "   fsync after it"),
    ):
        print(f"  {what:<44}{med(p[key] for p in pieces):8.1f}")

    if args.json:
        args.json.write_text(json.dumps({"shell": shell, "c": plain, "pieces": pieces}, indent=1))
    return 0


def prepare(args: argparse.Namespace) -> None:
    # This benchmark starts neither the shell nor the bare program, only its own two.
    if args.rounds < 1 or args.reps < 1:
        raise h.BenchError("--rounds and --reps must be at least 1")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    h.common_args(parser, default_rounds=5)
    parser.add_argument("--reps", type=int, default=2, help="figures of each direction per round and side")
    parser.add_argument("--size", type=int, default=256 * 2**20, help="bytes of the file")
    parser.add_argument("--delay", type=int, default=500, help="milliseconds the page waits after load before timing")
    return h.run_main(body, parser.parse_args(), prepare)


if __name__ == "__main__":
    sys.exit(main())
