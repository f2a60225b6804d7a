#!/usr/bin/env python3
"""The shell's file commands from a page, beside plain C doing the same file-system work.

Each round runs, one after the other (the order flips every round):

  shell  build/dunmere with the source file, one empty target file per repetition and the listing
         folder named on its command line, so that the page is granted exactly those paths. Its
         page gets them from korrinDesktop.launchFiles() and times with performance.now():
           readFile   korrinDesktop.readFile(source): the whole file as a Uint8Array;
           writeFile  korrinDesktop.writeFile(target_i, thoseBytes): the command's atomic write
                      (temporary file, write, fsync, close, rename over the target);
           listDir    --list-calls calls of korrinDesktop.listDir(folder), one after the other.
  C      build/bench/plain_files, in the page's order, --reps times over in one process:
           read       open + fstat + malloc + read() of the whole file into fresh memory;
           write      those bytes: temporary file in the same folder, write, fsync, close, rename
                      over an empty target (the folder's fsync is timed apart);
         then, in a second process, --list-calls times:
           list       opendir + readdir + d_type + qsort, folders first, then strcmp.

The source (256 MiB of random bytes) is written and fsynced once and read whole before each
side, so both sides read it from the page cache. Both sides write into the same folder. Every
written file is compared with the source and removed before the next figure; the page's first
listing is checked against the expected order (folders first, then by the Unicode lower-case name).

    python3 bench/files.py --rounds 5
    python3 bench/files.py --list-only --rounds 5     # listDir alone, about 15 s a round

Below the table each read of a round (first, second, ...) is shown apart, and the readFile goal
is taken over every read: each shell read over the median of C's reads of the same round.

The display, bus, collector, process and cleanup harness is the one of bench/startup.py.
"""

from __future__ import annotations

import argparse
import filecmp
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import startup as h  # noqa: E402

GOAL = 1.5
READ_GOAL = 0.8  # readFile: the median over every read, each over C's median of its round
READ_MOST = 1.0  # and the largest of them
LIST_GOAL = 2.5
PLAIN_BIN = h.BUILD / "bench" / "plain_files"
SOURCE_NAME = "source.bin"
LIST_NAME = "listing"

FILES_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>file commands benchmark</title>
<script>
__PRELUDE__
const P = __PARAMS__;

function pathNamed(paths, name) {
  const found = paths.filter(p => p.endsWith("/" + name));
  if (found.length !== 1) throw new Error("launchFiles gave " + JSON.stringify(paths) + ", no single " + name);
  return found[0];
}

function checkBytes(bytes) {
  if (!(bytes instanceof Uint8Array) || bytes.length !== P.size)
    throw new Error("readFile gave " + (bytes && bytes.length) + " bytes, not " + P.size);
  for (const [offset, value] of P.samples)
    if (bytes[offset] !== value) throw new Error("byte " + offset + " is " + bytes[offset] + ", not " + value);
}

async function run() {
  const kd = window.korrinDesktop;
  if (!kd) throw new Error("the page has no korrinDesktop bridge");
  const paths = await kd.launchFiles();
  const source = P.listOnly ? null : pathNamed(paths, P.source);
  const targets = P.targets.map(t => pathNamed(paths, t));
  const folder = pathNamed(paths, P.list);

  // One untimed pass over each command, so that neither first-call costs of the web process
  // (code paths, the blocking pool's threads) nor a cold JIT land on the first figure. The small
  // write goes to the first target, which the first timed write replaces.
  if (P.pageWarmup) {
    if (!P.listOnly) {
      let warm = await kd.readFile(source);
      checkBytes(warm);
      warm = null;
      await kd.writeFile(targets[0], new Uint8Array(4096));
    }
    await kd.listDir(folder);
  }

  const reps = [];
  for (let i = 0; i < (P.listOnly ? 0 : P.reps); i++) {
    const t0 = performance.now();
    let bytes = await kd.readFile(source);
    const t1 = performance.now();
    checkBytes(bytes);
    // The array the page writes is the one it just read, made before the clock starts.
    const t2 = performance.now();
    await kd.writeFile(targets[i], bytes);
    const t3 = performance.now();
    reps.push({read_ms: t1 - t0, write_ms: t3 - t2, target: P.targets[i]});
    bytes = null;
  }

  const calls = [];
  let first = null;
  const l0 = performance.now();
  for (let i = 0; i < P.listCalls; i++) {
    const a = performance.now();
    const entries = await kd.listDir(folder);
    const b = performance.now();
    calls.push(b - a);
    if (i === 0) first = entries;
  }
  const l1 = performance.now();
  if (!Array.isArray(first) || first.length !== P.expected.length)
    throw new Error("listDir gave " + (first && first.length) + " entries, not " + P.expected.length);
  // Checked here: a report is sent with keepalive, which allows only 64 KiB of body.
  first.forEach((e, i) => {
    const [name, dir] = P.expected[i];
    if (e.name !== name || e.dir !== dir)
      throw new Error("listDir's entry " + i + " is " + JSON.stringify(e) + ", expected " + JSON.stringify(P.expected[i]));
  });

  // The page's share of a listing: turning the answer's JSON text into objects.
  // One parse takes about as long as the clock's step, so the batch is timed.
  const text = JSON.stringify(first);
  let parsed = 0;
  const p0 = performance.now();
  for (let i = 0; i < P.listCalls; i++) parsed += JSON.parse(text).length;
  const p1 = performance.now();
  if (parsed !== P.listCalls * first.length) throw new Error("JSON.parse lost entries");

  // The smallest step of performance.now(), which WebKit coarsens.
  let step = Infinity;
  for (let i = 0, last = performance.now(); i < 100000 && step === Infinity; i++) {
    const t = performance.now();
    if (t > last) step = t - last;
    last = t;
  }

  report({kind: "files", href: location.href, reps, list_ms: calls, list_total_ms: l1 - l0,
          parse_total_ms: p1 - p0, clock_step_ms: step});
}

addEventListener("load", () => setTimeout(() => run().catch(e => report({kind: "error", message: String(e)})), P.delay));
</script>
</head>
<body><h1>File commands benchmark</h1></body>
</html>
"""


# ---------------------------------------------------------------------------------------------
# Set-up


def ensure_built(build: bool) -> None:
    h.build_programs([h.SHELL_BIN, PLAIN_BIN, h.BUILD / "webext" / "korrin-webext.so"], ["dunmere", "plain_files"], build)


def warm(path: Path) -> None:
    """Reads the file whole, so that both sides find it in the page cache."""
    buf = bytearray(16 * 1024 * 1024)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass


WORDS = ["report", "Photo", "INVOICE", "notes", "Draft", "budget", "Zebra", "apple", "Mango", "readme",
         "Éclair", "straße", "Ölfeld", "ÅNGSTRÖM", "Ωmega", "naïve", "Über", "résumé", "Ärger", "ça"]
EXTENSIONS = [".txt", ".TXT", ".md", ".Jpg", ".png", ".krsheets", ".PDF", ".csv", ""]


def case_mix(word: str, rng: random.Random) -> str:
    style = rng.randrange(4)
    if style == 0:
        return word.lower()
    if style == 1:
        return word.upper()
    if style == 2:
        return word[:1].upper() + word[1:].lower()
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in word)


def make_listing(folder: Path, entries: int, dirs: int) -> list[tuple[str, bool]]:
    """`entries` names, `dirs` of them folders, all of mixed case. The running number keeps every
    lower-case key distinct, so the expected order does not depend on the order of readdir."""
    folder.mkdir()
    rng = random.Random(11)
    dir_at = set(rng.sample(range(entries), dirs))
    made = []
    for i in range(entries):
        sep = rng.choice(["_", "-", " ", ""])
        name = f"{case_mix(rng.choice(WORDS), rng)}{sep}{i:04d}"
        if i in dir_at:
            (folder / name).mkdir()
            made.append((name, True))
        else:
            name += rng.choice(EXTENSIONS)
            (folder / name).touch()
            made.append((name, False))
    os.sync()
    return made


def expected_order(made: list[tuple[str, bool]]) -> list[list]:
    # Python's str.lower is the full Unicode lower-case mapping; code-point order is the byte
    # order of the UTF-8 keys that the shell compares.
    return [[n, d] for n, d in sorted(made, key=lambda e: (not e[1], e[0].lower()))]


def filesystem_of(path: Path) -> str:
    done = subprocess.run(["df", "-P", str(path)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = done.stdout.strip().splitlines()
    if len(lines) < 2:
        return "(df gave nothing)"
    fields = lines[1].split()
    return f"{fields[0]} mounted on {fields[-1]}"


def check_and_remove(written: Path, source: Path) -> None:
    if not written.exists():
        raise h.BenchError(f"{written} was not written")
    if not filecmp.cmp(written, source, shallow=False):
        raise h.BenchError(f"{written} differs from {source}")
    written.unlink()


# ---------------------------------------------------------------------------------------------
# The two sides


def measure_shell(web_root: Path, source: Path, listing: Path, out: Path, display: h.Display,
                  collector: h.Collector, scratch: Path, tag: str, args: argparse.Namespace,
                  samples: list[list[int]], expected: list[list]) -> dict:
    targets = [] if args.list_only else [f"{tag}-{i}.bin" for i in range(args.reps)]
    for t in targets:
        (out / t).touch()  # a write needs its target granted, and only an existing path is
    params = {"size": args.size, "reps": args.reps, "listCalls": args.list_calls, "delay": args.delay,
              "samples": samples, "source": source.name, "targets": targets, "list": listing.name,
              "expected": expected, "pageWarmup": not args.no_page_warmup, "listOnly": args.list_only}
    page = FILES_PAGE.replace("__PRELUDE__", h.page_prelude(collector.url)).replace("__PARAMS__", json.dumps(params))
    (web_root / "index.html").write_text(page)
    collector.reset()
    paths = (*(() if args.list_only else (source,)), *(out / t for t in targets), listing)
    run = h.start(h.SHELL, web_root, display, scratch, args.timeout, args=tuple(map(str, paths)))
    try:
        got = collector.wait("files", args.timeout + args.reps * 30 + args.list_calls, run.proc, run.log)
        if not str(got.data.get("href", "")).startswith("korrin://"):
            raise h.BenchError(f"the shell showed {got.data.get('href')!r}, not its korrin:// page")
    finally:
        run.stop()
    data = got.data
    for t in targets:
        check_and_remove(out / t, source)
    return {"read_ms": [r["read_ms"] for r in data["reps"]], "write_ms": [r["write_ms"] for r in data["reps"]],
            "list_ms": data["list_ms"], "list_per_call_ms": [data["list_total_ms"] / args.list_calls],
            "parse_per_call_ms": [data["parse_total_ms"] / args.list_calls], "clock_step_ms": data["clock_step_ms"]}


def plain(*argv: str) -> dict:
    done = subprocess.run([str(PLAIN_BIN), *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise h.BenchError(f"plain_files {' '.join(argv)} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def measure_plain(source: Path, listing: Path, out: Path, tag: str, args: argparse.Namespace,
                  expected: list[list]) -> dict:
    if args.list_only:
        return list_plain(listing, args, expected)
    rw = plain("files", str(source), str(out), tag, str(args.reps))
    if rw["bytes"] != args.size:
        raise h.BenchError(f"plain_files read {rw['bytes']} bytes, not {args.size}")
    for i in range(args.reps):
        check_and_remove(out / f"{tag}-{i}.bin", source)
    listed = list_plain(listing, args, expected)
    return {"read_ms": rw["read_ms"], "write_ms": rw["write_ms"], "write_only_ms": rw["write_only_ms"],
            "fsync_ms": rw["fsync_ms"], "open_close_rename_ms": rw["open_close_rename_ms"],
            "dir_fsync_ms": rw["dir_fsync_ms"], **listed}


def list_plain(listing: Path, args: argparse.Namespace, expected: list[list]) -> dict:
    listed = plain("list", str(listing), str(args.list_calls))
    if listed["entries"] != len(expected) or listed["dirs"] != sum(1 for _, d in expected if d):
        raise h.BenchError(f"plain_files list found {listed['entries']} entries, {listed['dirs']} folders")
    return {"list_ms": listed["list_ms"],
            "list_per_call_ms": [sum(listed["list_ms"]) / args.list_calls],
            "keyed_json_ms": listed["keyed_json_ms"], "jsc_from_json_ms": listed["jsc_from_json_ms"],
            "json_bytes": listed["json_bytes"]}


# ---------------------------------------------------------------------------------------------
# Figures


def fmt(x: float) -> str:
    return f"{x:.2f}" if x < 100 else f"{x:.1f}"


def per_round_ratio(shell_rounds: list[dict], plain_rounds: list[dict], key: str) -> float:
    """The median over rounds of the shell's median of that round over C's of the same round:
    sides run next to each other saw nearly the same machine."""
    return h.median([h.ratio(h.median(s[key]), h.median(c[key])) for s, c in zip(shell_rounds, plain_rounds)])


def read_ratios(shell_rounds: list[dict], plain_rounds: list[dict]) -> list[list[float]]:
    """Each of the shell's reads of a round over the median of C's reads of the same round."""
    return [[h.ratio(x, h.median(c["read_ms"])) for x in s["read_ms"]] for s, c in zip(shell_rounds, plain_rounds)]


def report_reads(shell_rounds: list[dict], plain_rounds: list[dict]) -> bool:
    """readFile read by read: a page's later reads find other memory than its first (see the README)."""
    ratios = read_ratios(shell_rounds, plain_rounds)
    reps = len(shell_rounds[0]["read_ms"])
    print(f"\nreadFile, each read of a round (medians over rounds, ms; ratio: over C's median of the round)")
    for i in range(reps):
        s = [r["read_ms"][i] for r in shell_rounds]
        c = [r["read_ms"][i] for r in plain_rounds]
        mine = [r[i] for r in ratios]
        print(f"  read {i + 1}: shell {fmt(h.median(s)):>7} ({fmt(min(s))}-{fmt(max(s))})   "
              f"C {fmt(h.median(c)):>7} ({fmt(min(c))}-{fmt(max(c))})   ratio {h.median(mine):.3f} "
              f"(largest {max(mine):.3f})")
    every = [x for r in ratios for x in r]
    ok = h.median(every) <= READ_GOAL and max(every) <= READ_MOST
    print(f"  every read: median ratio {h.median(every):.3f} (goal <={READ_GOAL}), largest {max(every):.3f} "
          f"(goal <={READ_MOST}): {'ok' if ok else 'OVER'}")
    return ok


def report_table(args: argparse.Namespace, shell_rounds: list[dict], plain_rounds: list[dict],
                 pieces: list[dict], entries: int, dirs: int, fs: str) -> bool:
    mib = args.size / 2**20

    def flat(rounds: list[dict], key: str) -> list[float]:
        return [x for r in rounds for x in r[key]]

    print()
    io = "" if args.list_only else f"{args.reps} reads and writes of {mib:g} MiB and "
    print(f"file commands: {args.rounds} rounds, shell and C alternating, {io}"
          f"{args.list_calls} listings of {entries} entries per round and side; milliseconds")
    print(f"listed folder: {entries} entries, {dirs} of them folders; written files on {fs}; "
          f"{args.settle:g} s pause before each side")
    head = (f"{'figure':<44}{'shell med':>10}{'shell min':>10}{'C med':>10}{'C min':>10}"
            f"{'ratio med':>10}{'ratio min':>10}{'per round':>10}  goal")
    print(head)
    print("-" * len(head))
    ok = True
    rows = [] if args.list_only else [
        (f"readFile {mib:g} MiB (C: open+malloc+read)", "read_ms", READ_GOAL),
        (f"writeFile {mib:g} MiB (C: write+fsync+rename)", "write_ms", GOAL),
    ]
    rows += [
        (f"listDir {entries} entries, per call (*)", "list_per_call_ms", LIST_GOAL),
        (f"listDir {entries} entries, one call, median", "list_ms", None),
    ]
    for title, key, goal in rows:
        s, c = flat(shell_rounds, key), flat(plain_rounds, key)
        rm, rn = h.ratio(h.median(s), h.median(c)), h.ratio(min(s), min(c))
        mark = (f"<={goal} " + ("ok" if rm <= goal else "OVER")) if goal else "-"
        if goal:
            ok = ok and rm <= goal
        print(f"{title:<44}{fmt(h.median(s)):>10}{fmt(min(s)):>10}{fmt(h.median(c)):>10}{fmt(min(c)):>10}"
              f"{rm:>10.3f}{rn:>10.3f}{per_round_ratio(shell_rounds, plain_rounds, key):>10.3f}  {mark}")
    step = max(r["clock_step_ms"] for r in shell_rounds)
    print(f"  (*) {args.list_calls} calls back to back, total time / {args.list_calls}, one figure per round; the "
          f"page's clock moves in steps of {step:g} ms, so a single call's figure is that coarse.")
    print(f"  listDir orders: the shell sorts folders first, then by the full Unicode lower-case name (a key made "
          f"per entry);\n  C sorts folders first, then by strcmp of the raw names.")
    if not args.list_only:
        ok = report_reads(shell_rounds, plain_rounds) and ok
    goals = f"within {LIST_GOAL}x for listDir per call"
    if not args.list_only:
        goals = (f"within {READ_GOAL}x for readFile (each read within {READ_MOST}x), {GOAL}x for writeFile, "
                 + goals)
    print(f"\ngoal (shell/C medians {goals}): {'met' if ok else 'NOT met'}")

    def med(xs) -> float:
        return h.median(list(xs))

    print("\nlistDir, where the shell's time goes (medians over rounds, ms per call)")
    print(f"  page: JSON.parse of the answer's text alone ({args.list_calls} in a row):   "
          f"{med(flat(shell_rounds, 'parse_per_call_ms')):8.2f}")
    print(f"  C: readdir + GLib lower-case key + sort + JSON text:       {med(flat(plain_rounds, 'keyed_json_ms')):8.2f}"
          f"   ({plain_rounds[0]['json_bytes']} bytes of JSON)")
    print(f"  C: JavaScriptCore, that JSON text to a value:              {med(flat(plain_rounds, 'jsc_from_json_ms')):8.2f}"
          f"   (what the web-process extension does with an answer)")
    print(f"  C: readdir + d_type + qsort (the floor above):             {med(flat(plain_rounds, 'list_ms')):8.2f}")
    if args.list_only:
        return ok

    print("\nwriteFile, where C's time goes (medians, min-max, ms)")
    for key, what in (("write_only_ms", "write() from the heap"), ("fsync_ms", "fsync of the file"),
                      ("open_close_rename_ms", "open + close + rename"),
                      ("dir_fsync_ms", "fsync of the folder (not in the figure)")):
        xs = flat(plain_rounds, key)
        print(f"  {what:<44}{med(xs):8.1f}   ({min(xs):.1f}-{max(xs):.1f})")
    for side, rounds in (("shell", shell_rounds), ("C", plain_rounds)):
        xs = flat(rounds, "write_ms")
        print(f"  {side} writeFile, all figures: {min(xs):.1f}-{max(xs):.1f}")

    if pieces:
        print("\nsingle steps of the shell's byte paths, in C (plain_files pieces, medians, ms)")
        for key, what in (
            ("read_copy_only_ms", "read(): the copy alone, into memory already touched"),
            ("first_touch_ms", f"first touch of {mib:g} MiB of fresh memory (page faults)"),
            ("memfd_fill_ms", "page bytes -> memfd (what the web process does)"),
            ("write_from_map_ms", "write() from a map of that memfd (the shell)"),
            ("fsync_after_map_ms", "  fsync after it"),
            ("unmap_close_ms", "  munmap + close of the memfd"),
            ("write_from_heap_ms", "write() from the heap (C)"),
            ("fsync_after_heap_ms", "  fsync after it"),
            ("dir_fsync_ms", "fsync of the folder"),
            ("write_recycled_ms", "write() from the heap again, into page cache just freed"),
        ):
            print(f"  {what:<58}{med(p[key] for p in pieces):8.1f}")
    return ok


def body(args: argparse.Namespace, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    ensure_built(build=not args.no_build)
    h.check_shell_root()
    web_root = scratch / "site" / "web"  # shell.json would be looked for in site/, where there is none
    web_root.mkdir(parents=True)
    data = scratch / "files"
    data.mkdir()
    out = data / "out"
    out.mkdir()
    source = data / SOURCE_NAME
    listing = data / LIST_NAME
    fs = filesystem_of(out)
    print(f"files under {data} ({fs}); writing {args.size / 2**20:g} MiB of random bytes and "
          f"{args.entries} entries ...", file=sys.stderr, flush=True)
    if args.list_only:
        source.touch()  # named in the page's parameters, never read
    samples = [] if args.list_only else h.make_source(source, args.size)
    made = make_listing(listing, args.entries, args.dirs)
    expected = expected_order(made)

    shell_rounds: list[dict] = []
    plain_rounds: list[dict] = []
    pieces: list[dict] = []
    for i in range(args.warmup + args.rounds):
        measured = i >= args.warmup
        label = f"round {i - args.warmup + 1}/{args.rounds}" if measured else f"warm-up {i + 1}"
        for side in (("shell", "C") if i % 2 == 0 else ("C", "shell")):
            if not args.list_only:
                warm(source)
            # Memory freed by the figure before (files removed, a program ended) is cheap to hand out
            # again for a few seconds on a virtual machine, until the guest gives it back to the host;
            # the pause puts both sides after that, whichever ran before (see the README).
            time.sleep(args.settle)
            tag = f"r{i:02d}-{side}"
            if side == "shell":
                got = measure_shell(web_root, source, listing, out, display, collector, scratch / f"round{i:02d}-shell",
                                    tag, args, samples, expected)
            else:
                got = measure_plain(source, listing, out, tag, args, expected)
            io = "" if args.list_only else (
                "readFile " + " ".join(f"{x:7.1f}" for x in got["read_ms"]) +
                "   writeFile " + " ".join(f"{x:7.1f}" for x in got["write_ms"]) + "   ")
            print(f"{label:<13} {side:<5} {io}listDir med {h.median(got['list_ms']):6.2f} ms, "
                  f"per call {got['list_per_call_ms'][0]:6.2f} ms", file=sys.stderr, flush=True)
            if measured:
                (shell_rounds if side == "shell" else plain_rounds).append(got)
        if measured and not args.no_pieces and not args.list_only:
            warm(source)
            time.sleep(args.settle)
            pieces.append(plain("pieces", str(source), str(out)))

    ok = report_table(args, shell_rounds, plain_rounds, pieces, len(expected), sum(1 for _, d in expected if d), fs)
    if args.json:
        args.json.write_text(json.dumps({"shell": shell_rounds, "c": plain_rounds, "pieces": pieces}, indent=1))
    return 0 if ok or not args.strict else 3


def prepare(args: argparse.Namespace) -> None:
    if args.rounds < 1 or args.reps < 1 or args.list_calls < 1:
        raise h.BenchError("--rounds, --reps and --list-calls must be at least 1")
    if args.dirs > args.entries:
        raise h.BenchError("--dirs cannot exceed --entries")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    h.common_args(parser, default_rounds=5)
    parser.add_argument("--reps", type=int, default=2, help="reads and writes per round and side")
    parser.add_argument("--size", type=int, default=256 * 2**20, help="bytes of the file")
    parser.add_argument("--entries", type=int, default=5000, help="entries of the listed folder")
    parser.add_argument("--dirs", type=int, default=25, help="how many of them are folders")
    parser.add_argument("--list-calls", type=int, default=20, help="listings per round and side")
    parser.add_argument("--delay", type=int, default=500, help="milliseconds the page waits after load before timing")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds to wait before each side's figures, after the last one's clean-up")
    parser.add_argument("--dir", type=Path, help="folder to make the scratch folder in (default: the system's temp)")
    parser.add_argument("--no-page-warmup", action="store_true", help="no untimed call of each command in the page")
    parser.add_argument("--no-pieces", action="store_true", help="skip the single steps timed in C")
    parser.add_argument("--strict", action="store_true", help="exit with status 3 when a goal is missed")
    parser.add_argument("--list-only", action="store_true",
                        help="time only listDir (no 256 MiB file, no reads, writes or pieces)")
    # The scratch folder lies on the file system that the files are written to.
    args = parser.parse_args()
    return h.run_main(body, args, prepare, scratch_parent=args.dir)


if __name__ == "__main__":
    sys.exit(main())
