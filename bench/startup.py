#!/usr/bin/env python3
"""Start time and memory of the shell beside a bare WebKitGTK program.

Each round starts build/dunmere and build/bench/bare_webkit one after the other (the order flips
every round) on the same generated web root, under one private Xvfb and a private session bus
per start, with fresh XDG folders each time. For every start it measures:

  start  wall time from spawn to the arrival, at a local collector, of the report that the first
         inline <script> of index.html sends;
  pss    once the page has loaded and settled, the summed PSS (/proc/PID/smaps_rollup) of the
         program and every process it started (WebKitWebProcess, WebKitNetworkProcess, ...).

    python3 bench/startup.py --rounds 10

This file is also the harness that bench/scheme.py imports: display, bus, collector, process
tree, cleanup. Python 3 standard library only.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import random
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build"
SHELL_BIN = BUILD / "dunmere"
BARE_BIN = BUILD / "bench" / "bare_webkit"
GOAL = 1.1


class BenchError(Exception):
    """A failure that ends the benchmark with a message rather than a traceback."""


# ---------------------------------------------------------------------------------------------
# Cleanup. Every process the benchmark starts is registered here the moment it exists, so that an
# error, a timeout, Ctrl-C or a SIGTERM to the benchmark still leaves nothing running.


class Cleanup:
    def __init__(self) -> None:
        self._actions: list[tuple[int, Callable[[], None]]] = []
        self._next = 0

    def add(self, action: Callable[[], None]) -> int:
        self._next += 1
        self._actions.append((self._next, action))
        return self._next

    def run(self, key: int) -> None:
        for i, (k, action) in enumerate(self._actions):
            if k == key:
                del self._actions[i]
                action()
                return

    def run_all(self) -> None:
        while self._actions:
            _, action = self._actions.pop()
            with contextlib.suppress(Exception):
                action()


CLEANUP = Cleanup()


class Interrupted(BaseException):
    pass


def _on_signal(signum, _frame):
    raise Interrupted(f"stopped by signal {signum}")


def install_signal_handlers() -> None:
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _on_signal)


# ---------------------------------------------------------------------------------------------
# Processes


def _proc_table() -> dict[int, tuple[int, int]]:
    """pid -> (ppid, session id), for every live process that can still be read. Zombies are left
    out: they hold no memory and cannot be killed, only reaped by their parent."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        # The command name may hold spaces and parentheses: fields start after the last ')'.
        rest = stat[stat.rfind(")") + 2 :].split()
        if rest[0] in ("Z", "X"):
            continue
        table[int(entry)] = (int(rest[1]), int(rest[3]))
    return table


def process_tree(root: int) -> list[int]:
    """The root and all its descendants, plus anything left in its session (a process started
    with start_new_session leads its own session, so re-parented grandchildren are still found)."""
    table = _proc_table()
    children: dict[int, list[int]] = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found = set()
    todo = [root] if root in table else []
    while todo:
        pid = todo.pop()
        if pid in found:
            continue
        found.add(pid)
        todo.extend(children.get(pid, ()))
    found.update(pid for pid, (_, sid) in table.items() if sid == root)
    return sorted(found)


def _comm(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def memory_kib(pid: int) -> dict[str, int] | None:
    """Pss, and Private_Clean + Private_Dirty as "Uss", from smaps_rollup, in KiB."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Private_Clean", "Private_Dirty"):
                    fields[name] = int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        return None
    if "Pss" not in fields:
        return None
    return {"pss": fields["Pss"], "uss": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)}


def tree_memory(root: int) -> tuple[dict[str, int], dict[str, int]]:
    """Summed PSS and USS in KiB of the whole tree, and the PSS of each kind of process."""
    total = {"pss": 0, "uss": 0}
    parts: dict[str, int] = {}
    for pid in process_tree(root):
        m = memory_kib(pid)
        if m is None:
            continue
        for k in total:
            total[k] += m[k]
        name = _comm(pid)
        parts[name] = parts.get(name, 0) + m["pss"]
    return total, parts


def stop_group(proc: subprocess.Popen, grace: float = 10.0) -> None:
    """SIGTERM to the process group, SIGKILL after `grace`, then SIGKILL to any straggler of the
    session by pid (a child that made a group of its own)."""
    leader = proc.pid
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(leader, signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    deadline = time.monotonic() + grace
    killed = False
    while True:
        rest = [p for p in process_tree(leader) if p != leader]
        if proc.poll() is None:
            rest.append(leader)
        if not rest:
            break
        if time.monotonic() > deadline:
            if killed:
                print(f"warning: processes {rest} outlived SIGKILL", file=sys.stderr)
                break
            with contextlib.suppress(ProcessLookupError):
                os.killpg(leader, signal.SIGKILL)
            for pid in rest:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            killed = True
            deadline = time.monotonic() + grace
        time.sleep(0.05)
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(timeout=grace)


def spawn(argv: list[str], **kwargs) -> tuple[subprocess.Popen, int]:
    proc = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL, **kwargs)
    key = CLEANUP.add(lambda: stop_group(proc, grace=3.0))
    return proc, key


def _read_line(fd: int, proc: subprocess.Popen, timeout: float, what: str) -> str:
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise BenchError(f"{what} gave no answer within {timeout:g} s")
        ready, _, _ = select.select([fd], [], [], min(left, 0.2))
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise BenchError(f"{what} exited (status {proc.poll()}) before answering")
            data += chunk
        elif proc.poll() is not None:
            raise BenchError(f"{what} exited with status {proc.returncode} before answering")
    return data.split(b"\n", 1)[0].decode().strip()


class Display:
    """A private Xvfb; -displayfd picks a free display number, so runs beside other Xvfbs are fine."""

    def __init__(self, timeout: float) -> None:
        if shutil.which("Xvfb") is None:
            raise BenchError("Xvfb is not installed (apt-get install xvfb)")
        r, w = os.pipe()
        try:
            self.proc, self._key = spawn(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
            os.close(w)
            w = -1
            self.name = ":" + _read_line(r, self.proc, timeout, "Xvfb")
        finally:
            os.close(r)
            if w >= 0:
                os.close(w)

    def close(self) -> None:
        CLEANUP.run(self._key)


class SessionBus:
    """A private session bus. Services it activates (the accessibility bus, for one) stay in its
    process group and session, so they go with it."""

    def __init__(self, timeout: float) -> None:
        if shutil.which("dbus-daemon") is None:
            raise BenchError("dbus-daemon is not installed (apt-get install dbus)")
        self.proc, self._key = spawn(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0,
        )
        self.address = _read_line(self.proc.stdout.fileno(), self.proc, timeout, "dbus-daemon")

    def close(self) -> None:
        CLEANUP.run(self._key)
        with contextlib.suppress(Exception):
            self.proc.stdout.close()


# ---------------------------------------------------------------------------------------------
# Collector: pages POST one JSON object per report to /report.


@dataclass
class Report:
    arrival: float  # time.monotonic() when the request reached the collector
    data: dict


class QuietServer(ThreadingHTTPServer):
    """A local server of the benchmarks' pages, quiet about dropped connections: a program stopped
    between two requests drops its kept-alive connection, which is expected; anything else shows
    up as a missing report."""

    daemon_threads = True

    def handle_error(self, request, client_address) -> None:
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class Collector:
    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._reports: list[Report] = []
        collector = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self) -> None:
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self) -> None:
                arrival = time.monotonic()
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                self._answer()
                try:
                    data = json.loads(body)
                except ValueError:
                    data = {"kind": "unreadable", "body": body[:200].decode("utf-8", "replace")}
                if not isinstance(data, dict):
                    data = {"kind": "unreadable", "body": repr(data)[:200]}
                collector._add(Report(arrival, data))

            def do_OPTIONS(self) -> None:
                self._answer()

            def log_message(self, *_args) -> None:
                pass

        self._server = QuietServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/report"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        self._key = CLEANUP.add(self._shutdown)

    def _shutdown(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def close(self) -> None:
        CLEANUP.run(self._key)

    def _add(self, report: Report) -> None:
        with self._cond:
            self._reports.append(report)
            self._cond.notify_all()

    def reset(self) -> None:
        with self._cond:
            self._reports.clear()

    def wait(self, kind: str, timeout: float, proc: subprocess.Popen, log: Path) -> Report:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self._reports:
                    if r.data.get("kind") == "error":
                        raise BenchError(f"the page reported an error: {r.data.get('message')}")
                    if r.data.get("kind") == kind:
                        return r
                if proc.poll() is not None:
                    raise BenchError(f"{proc.args[0]} exited with status {proc.returncode} before "
                                     f"reporting '{kind}'\n{tail(log)}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BenchError(f"no '{kind}' report from {proc.args[0]} within {timeout:g} s\n{tail(log)}")
                self._cond.wait(min(left, 0.2))


def tail(log: Path, lines: int = 15) -> str:
    try:
        text = log.read_text(errors="replace").splitlines()[-lines:]
    except OSError:
        return "(no program output)"
    return "program output (last lines):\n  " + "\n  ".join(text) if text else "(no program output)"


# The first thing every benchmark page runs: a report function that never throws, and that turns
# an uncaught error into a report so that the benchmark fails at once instead of timing out.
def page_prelude(collector_url: str) -> str:
    return (
        "const COLLECTOR=" + json.dumps(collector_url) + ";"
        "function report(o){try{fetch(COLLECTOR,{method:'POST',mode:'no-cors',keepalive:true,"
        "body:JSON.stringify(o)}).catch(function(){});}catch(e){}}"
        "addEventListener('error',function(e){report({kind:'error',message:String(e.message)});});"
        "addEventListener('unhandledrejection',function(e){report({kind:'error',message:String(e.reason)});});"
    )


# ---------------------------------------------------------------------------------------------
# Programs


@dataclass
class Program:
    name: str
    binary: Path
    scheme: str

    def argv(self, web_root: Path) -> list[str]:
        # The shell takes its web root from KORRIN_DESKTOP_ROOT; the bare program from argv[1].
        return [str(self.binary)] if self.name == "shell" else [str(self.binary), str(web_root)]


SHELL = Program("shell", SHELL_BIN, "korrin")
BARE = Program("bare", BARE_BIN, "bare")


def ensure_programs(build: bool) -> None:
    build_programs([SHELL_BIN, BARE_BIN], ["dunmere", "bare_webkit"], build)


def check_shell_root() -> None:
    # A shell run from the build folder prefers build/app over KORRIN_DESKTOP_ROOT, and would then
    # show another page and never report.
    bundled = BUILD / "app" / "index.html"
    if bundled.exists():
        raise BenchError(f"{bundled} exists, so the shell would show it instead of the benchmark's page; move it away")


@dataclass
class Running:
    program: Program
    proc: subprocess.Popen
    bus: SessionBus
    log: Path
    spawn_mono: float
    spawn_wall: float
    _key: int = 0

    def stop(self) -> None:
        CLEANUP.run(self._key)


def start(program: Program, web_root: Path, display: Display, scratch: Path, timeout: float,
          args: tuple[str, ...] = (), extra_env: dict[str, str] | None = None,
          on_bus: Callable[[dict[str, str]], None] | None = None) -> Running:
    """Starts the program, with `args` after its own arguments, fresh XDG folders and a bus of its
    own. The bus is up before the clock starts, so its start-up is not counted. `extra_env` is
    added to the program's environment; `on_bus`, when given, runs with that environment once the
    bus is up and before the program starts (to start a service on the bus, say)."""
    scratch.mkdir(parents=True)
    for d in ("data", "config", "cache"):
        (scratch / d).mkdir()
    bus = SessionBus(timeout)
    env = dict(os.environ)
    for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "KORRIN_DESKTOP_ROOT", "BARE_WEBKIT_ROOT"):
        env.pop(k, None)
    env.update({
        "XDG_DATA_HOME": str(scratch / "data"),
        "XDG_CONFIG_HOME": str(scratch / "config"),
        "XDG_CACHE_HOME": str(scratch / "cache"),
        "NO_AT_BRIDGE": "1",
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "DISPLAY": display.name,
        "DBUS_SESSION_BUS_ADDRESS": bus.address,
    })
    if program is SHELL:
        env["KORRIN_DESKTOP_ROOT"] = str(web_root)
    env.update(extra_env or {})
    if on_bus is not None:
        on_bus(env)
    log = scratch / "output.log"
    with open(log, "wb") as out:
        spawn_wall = time.time()
        spawn_mono = time.monotonic()
        proc = subprocess.Popen([*program.argv(web_root), *args], env=env, cwd=scratch, start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    running = Running(program, proc, bus, log, spawn_mono, spawn_wall)

    def stop_all() -> None:
        try:
            stop_group(proc)
        finally:
            bus.close()

    running._key = CLEANUP.add(stop_all)
    return running


def wait_on_own_page(collector: Collector, kind: str, run: Running, timeout: float) -> Report:
    """The page's `kind` report, checked to come from the program's own scheme's page."""
    got = collector.wait(kind, timeout, run.proc, run.log)
    program = run.program
    if not str(got.data.get("href", "")).startswith(program.scheme + "://"):
        raise BenchError(f"{program.name} showed {got.data.get('href')!r}, not its {program.scheme}:// page")
    return got


def order_of(round_index: int) -> list[Program]:
    # Flipping the order each round keeps any drift of the machine (caches, other load) from
    # favouring whichever program always runs first.
    return [SHELL, BARE] if round_index % 2 == 0 else [BARE, SHELL]


# ---------------------------------------------------------------------------------------------
# Figures


def alternate_rounds(args: argparse.Namespace, scratch: Path, measure: Callable[[Program, Path], object],
                     describe: Callable[[object], str]) -> dict[str, list]:
    """Measures both programs in every round, the order flipping each round, unmeasured warm-up
    rounds first: `measure(program, scratch folder of the round)` gives a sample, which is printed
    with `describe(sample)`. Returns the measured samples by program name."""
    samples: dict[str, list] = {"shell": [], "bare": []}
    for i in range(args.warmup + args.rounds):
        measured = i >= args.warmup
        for program in order_of(i):
            sample = measure(program, scratch / f"round{i:02d}-{program.name}")
            label = f"round {i - args.warmup + 1}/{args.rounds}" if measured else f"warm-up {i + 1}"
            print(f"{label:<13} {program.name:<5} {describe(sample)}", file=sys.stderr, flush=True)
            if measured:
                samples[program.name].append(sample)
    return samples


def median(xs: list[float]) -> float:
    return statistics.median(xs) if xs else float("nan")


def ratio(a: float, b: float) -> float:
    return a / b if b else float("nan")


def verdict(r: float) -> str:
    return "ok" if r <= GOAL else "OVER"


def print_table(title: str, rows: list[tuple[str, str, list[float], list[float], bool]]) -> None:
    """rows: (measure, unit, shell values, bare values, has a goal)."""
    print()
    print(title)
    head = f"{'measure':<32}{'shell med':>11}{'shell min':>11}{'bare med':>11}{'bare min':>11}{'ratio med':>11}{'ratio min':>11}  goal<={GOAL}"
    print(head)
    print("-" * len(head))
    for name, unit, s, b, goal in rows:
        sm, bm = median(s), median(b)
        rm, rn = ratio(sm, bm), ratio(min(s, default=0), min(b, default=0))
        mark = verdict(rm) if goal else "-"
        print(f"{name + ' (' + unit + ')':<32}{sm:>11.1f}{min(s, default=float('nan')):>11.1f}"
              f"{bm:>11.1f}{min(b, default=float('nan')):>11.1f}{rm:>11.3f}{rn:>11.3f}  {mark}")


def common_args(parser: argparse.ArgumentParser, default_rounds: int = 10) -> None:
    parser.add_argument("--rounds", type=int, default=default_rounds, help="measured rounds (each starts both programs)")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured rounds first, to warm the page cache")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds allowed for each step of a start")
    parser.add_argument("--no-build", action="store_true", help="fail instead of building missing programs")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder (logs, XDG folders)")
    parser.add_argument("--json", type=Path, help="also write every sample to this file")


def prepare_shell_and_bare(args: argparse.Namespace) -> None:
    ensure_programs(build=not args.no_build)
    check_shell_root()
    if args.rounds < 1:
        raise BenchError("--rounds must be at least 1")


def run_main(body: Callable[[argparse.Namespace, Path, Display, Collector], int], args: argparse.Namespace,
             prepare: Callable[[argparse.Namespace], None] = prepare_shell_and_bare,
             scratch_parent: Path | None = None) -> int:
    """Common frame: `prepare` checks the arguments and builds what is missing (by default the
    shell and the bare program), then the scratch folder (under `scratch_parent` when given),
    display and collector are made, the body runs, and everything is always cleaned up."""
    install_signal_handlers()
    if scratch_parent is not None:
        scratch_parent.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="korrin-bench-", dir=scratch_parent))
    try:
        prepare(args)
        display = Display(args.timeout)
        collector = Collector()
        return body(args, scratch, display, collector)
    except BenchError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, Interrupted) as e:
        print(f"interrupted: {e}", file=sys.stderr)
        return 130
    finally:
        CLEANUP.run_all()
        if args.keep:
            print(f"scratch folder kept: {scratch}", file=sys.stderr)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The start-up benchmark

STARTUP_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>start-up benchmark</title>
<script>
__PRELUDE__
report({kind: "first-script", wall: Date.now(), href: location.href});
addEventListener("load", function () { report({kind: "load", href: location.href}); });
</script>
<style>body { font: 16px sans-serif; margin: 2em; }</style>
</head>
<body>
<h1>Start-up benchmark</h1>
<p>This page reports when its first script runs and when it has loaded.</p>
</body>
</html>
"""


@dataclass
class StartSample:
    program: str
    start_ms: float
    script_clock_ms: float
    load_ms: float
    pss_mib: float
    uss_mib: float
    processes: int
    parts: dict = field(default_factory=dict)


def measure_start(program: Program, web_root: Path, display: Display, collector: Collector, scratch: Path,
                  args: argparse.Namespace) -> StartSample:
    collector.reset()
    run = start(program, web_root, display, scratch, args.timeout)
    try:
        first = collector.wait("first-script", args.timeout, run.proc, run.log)
        if not str(first.data.get("href", "")).startswith(program.scheme + "://"):
            raise BenchError(f"{program.name} showed {first.data.get('href')!r}, not its {program.scheme}:// page")
        loaded = collector.wait("load", args.timeout, run.proc, run.log)
        time.sleep(args.settle)
        if run.proc.poll() is not None:
            raise BenchError(f"{program.name} exited with status {run.proc.returncode} after loading\n{tail(run.log)}")
        kib, parts = tree_memory(run.proc.pid)
        return StartSample(
            program=program.name,
            start_ms=(first.arrival - run.spawn_mono) * 1000,
            script_clock_ms=float(first.data.get("wall", 0)) - run.spawn_wall * 1000,
            load_ms=(loaded.arrival - run.spawn_mono) * 1000,
            pss_mib=kib["pss"] / 1024,
            uss_mib=kib["uss"] / 1024,
            processes=len(process_tree(run.proc.pid)),
            parts={k: round(v / 1024, 1) for k, v in sorted(parts.items())},
        )
    finally:
        run.stop()


def startup_body(args: argparse.Namespace, scratch: Path, display: Display, collector: Collector) -> int:
    web_root = scratch / "site" / "web"  # shell.json would be looked for in site/, where there is none
    web_root.mkdir(parents=True)
    (web_root / "index.html").write_text(STARTUP_PAGE.replace("__PRELUDE__", page_prelude(collector.url)))

    samples: dict[str, list[StartSample]] = {"shell": [], "bare": []}
    total = args.warmup + args.rounds
    for i in range(total):
        measured = i >= args.warmup
        for program in order_of(i):
            s = measure_start(program, web_root, display, collector, scratch / f"round{i:02d}-{program.name}", args)
            label = f"round {i - args.warmup + 1}/{args.rounds}" if measured else f"warm-up {i + 1}"
            print(f"{label:<13} {program.name:<5} start {s.start_ms:7.1f} ms  load {s.load_ms:7.1f} ms  "
                  f"pss {s.pss_mib:6.1f} MiB  uss {s.uss_mib:6.1f} MiB  ({s.processes} processes)", file=sys.stderr, flush=True)
            if measured:
                samples[program.name].append(s)

    sh, ba = samples["shell"], samples["bare"]
    print_table(f"start-up: {args.rounds} rounds, settle {args.settle:g} s, medians and minimums", [
        ("start to first script", "ms", [s.start_ms for s in sh], [s.start_ms for s in ba], True),
        ("pss of process tree", "MiB", [s.pss_mib for s in sh], [s.pss_mib for s in ba], True),
        ("uss of process tree", "MiB", [s.uss_mib for s in sh], [s.uss_mib for s in ba], False),
        ("first script, page clock", "ms", [s.script_clock_ms for s in sh], [s.script_clock_ms for s in ba], False),
        ("start to load event", "ms", [s.load_ms for s in sh], [s.load_ms for s in ba], False),
    ])
    # Where the memory goes, from the median run of each, so a regression can be placed.
    print()
    for name, runs in (("shell", sh), ("bare", ba)):
        mid = sorted(runs, key=lambda s: s.pss_mib)[len(runs) // 2]
        print(f"pss by process, {name} (MiB): " + ", ".join(f"{k} {v}" for k, v in mid.parts.items()))
    if args.json:
        args.json.write_text(json.dumps({k: [s.__dict__ for s in v] for k, v in samples.items()}, indent=1))
    ok = all(ratio(median(a), median(b)) <= GOAL for a, b in (
        ([s.start_ms for s in sh], [s.start_ms for s in ba]), ([s.pss_mib for s in sh], [s.pss_mib for s in ba])))
    print(f"\ngoal (shell/bare medians within {GOAL}x on start and pss): {'met' if ok else 'NOT met'}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    common_args(parser)
    parser.add_argument("--settle", type=float, default=2.0, help="seconds to wait after the load event before reading PSS")
    return run_main(startup_body, parser.parse_args())



def build_programs(wanted: list[Path], targets: list[str], build: bool) -> None:
    """Builds the targets when any of the wanted files is missing (configuring first, so that the
    build folder knows a new bench/*.c), or says how when building is off."""
    if all(os.access(p, os.R_OK) for p in wanted):
        return
    command = ["cmake", "--build", str(BUILD), f"-j{os.cpu_count() or 2}", "--target", *targets]
    if not build:
        raise BenchError("missing programs; build with:\n  cmake -S . -B build && " + " ".join(command))
    print("building the programs ...", file=sys.stderr, flush=True)
    for argv in (["cmake", "-S", str(REPO), "-B", str(BUILD)], command):
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise BenchError(f"build failed ({' '.join(argv)}):\n{done.stderr[-3000:]}")
    missing = [str(p) for p in wanted if not os.access(p, os.R_OK)]
    if missing:
        raise BenchError("the build did not produce " + ", ".join(missing))


def make_source(path: Path, size: int) -> list[list[int]]:
    """Random bytes, so that nothing on the way gets away with less than the whole file; fsynced
    so that no writeback of it runs during the figures. Returns sample [offset, byte] pairs."""
    chunk = 16 * 1024 * 1024
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(os.urandom(min(chunk, left)))
            left -= chunk
        f.flush()
        os.fsync(f.fileno())
    rng = random.Random(7)
    offsets = sorted({0, size - 1, *(rng.randrange(size) for _ in range(62))})
    with open(path, "rb") as f:
        samples = []
        for o in offsets:
            f.seek(o)
            samples.append([o, f.read(1)[0]])
    return samples

if __name__ == "__main__":
    sys.exit(main())
