#!/usr/bin/env python3
"""The cloud proxy from a page, beside curl fetching and posting the same from the same site.

One fake site (tests/e2e/fake_site.py: HTTPS on 127.0.0.1 with a certificate of the run's own
authority for the build's site host) serves a body of --size random bytes under
/api/v1/sync/blob and takes uploads under /api/v1/sync/upload; both sides reach it through the
same CONNECT proxy (the tests' own), as "https://korrin.app", with the same Bearer token. Each
round runs, one after the other (the order flips every round):

  shell  build/dunmere with the token in a gnome-keyring on its session bus, HTTPS_PROXY at the
         proxy and SSL_CERT_FILE at the authority. Its page times with performance.now():
           GET   korrinDesktop.cloud.request({path}): from the call to the resolved object whose
                 body is the whole answer as a Uint8Array (checked);
           POST  korrinDesktop.cloud.request({method: "POST", path, body}) with that array.
  curl   curl --proxy ... --cacert ...  with the same token header, timed by curl's own
         time_total (the transfer, without the process start):
           GET   -o /dev/null, and -o a file in the scratch folder (the body kept, as the page
                 keeps it);
           POST  --data-binary @file (curl reads the file into memory before the transfer).

    python3 bench/cloud.py --rounds 5

With --small N it times small calls instead: N GETs in a row of /api/v1/sync/small (the answer
{"ok": true}) from the page, each awaited before the next, against one curl process fetching the
same URL N times over its one kept connection, and against N curl processes started one after the
other (each its own connection and TLS handshake, as every call of the shell once was):

    python3 bench/cloud.py --small 50 --rounds 5

The display, bus, collector, process and cleanup harness is the one of bench/startup.py.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import secrets
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

import startup as h  # noqa: E402
from fake_site import Answer, ConnectProxy, FakeSite, json_answer  # noqa: E402
from keyring import Keyring  # noqa: E402
from tls_fixture import CertificateAuthority  # noqa: E402

# shell/curl, medians: the GET against curl keeping the body in a file, the POST against curl
# sending it from one.
GET_GOAL = 1.2
POST_GOAL = 1.3
HOST = os.environ.get("KORRIN_SITE_HOST", "korrin.app")
IDENTIFIER = os.environ.get("KORRIN_APP_IDENTIFIER", "app.korrin.dunmere")
TOKEN_PREFIX = os.environ.get("KORRIN_TOKEN_PREFIX", "kru_")
USER_AGENT = "Korrin-desktop/0.4.0"
GET_PATH = "/api/v1/sync/blob"
POST_PATH = "/api/v1/sync/upload"
SMALL_PATH = "/api/v1/sync/small"
# shell/fresh curl processes, per-call medians of small calls.
SMALL_GOAL = 0.25

CLOUD_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>cloud proxy benchmark</title>
<script>
__PRELUDE__
const P = __PARAMS__;

function checkBody(reply) {
  const body = reply.body;
  if (reply.status !== 200 || !(body instanceof Uint8Array) || body.length !== P.size)
    throw new Error("GET gave status " + reply.status + " and " + (body && body.length) + " bytes, not " + P.size);
  for (const [offset, value] of P.samples)
    if (body[offset] !== value) throw new Error("byte " + offset + " is " + body[offset] + ", not " + value);
}

async function run() {
  const cloud = window.korrinDesktop && window.korrinDesktop.cloud;
  if (!cloud) throw new Error("the page has no korrinDesktop.cloud");
  // One untimed small call: the first call's costs (the blocking pool's thread, the credential
  // store's connection, the JIT) stay off the figures.
  const warm = await cloud.request({path: P.small});
  if (warm.status !== 200) throw new Error("the warm-up call gave status " + warm.status);
  const reps = [];
  for (let i = 0; i < P.reps; i++) {
    const t0 = performance.now();
    let reply = await cloud.request({path: P.get});
    const t1 = performance.now();
    checkBody(reply);
    // The array posted is the one just received, made before the clock starts.
    const t2 = performance.now();
    const sent = await cloud.request({method: "POST", path: P.post, body: reply.body});
    const t3 = performance.now();
    const received = sent.status === 200 ? sent.json().received : null;
    if (received !== P.size) throw new Error("POST gave status " + sent.status + ", the site got " + received);
    // For scale: a copy of the body into a new array in the page, which the bridge no longer makes.
    const t4 = performance.now();
    const copy = new Uint8Array(reply.body.length);
    copy.set(reply.body);
    const t5 = performance.now();
    reps.push({get_ms: t1 - t0, post_ms: t3 - t2, copy_ms: t5 - t4});
    reply = null;
  }
  report({kind: "cloud", href: location.href, reps});
}

addEventListener("load", () => setTimeout(() => run().catch(e => report({kind: "error", message: String(e)})), P.delay));
</script>
</head>
<body><h1>Cloud proxy benchmark</h1></body>
</html>
"""


SMALL_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>cloud proxy benchmark, small calls</title>
<script>
__PRELUDE__
const P = __PARAMS__;

async function run() {
  const cloud = window.korrinDesktop && window.korrinDesktop.cloud;
  if (!cloud) throw new Error("the page has no korrinDesktop.cloud");
  // One untimed call first, as in the large figures.
  const warm = await cloud.request({path: P.small});
  if (warm.status !== 200) throw new Error("the warm-up call gave status " + warm.status);
  const calls = [];
  const start = performance.now();
  for (let i = 0; i < P.calls; i++) {
    const t0 = performance.now();
    const reply = await cloud.request({path: P.small});
    const t1 = performance.now();
    if (reply.status !== 200 || reply.json().ok !== true) throw new Error("call " + i + " gave status " + reply.status);
    calls.push(t1 - t0);
  }
  // The page's clock is coarse (a millisecond here): the whole series over its calls as well.
  const series = (performance.now() - start) / P.calls;
  report({kind: "cloud", href: location.href, calls, series});
}

addEventListener("load", () => setTimeout(() => run().catch(e => report({kind: "error", message: String(e)})), P.delay));
</script>
</head>
<body><h1>Cloud proxy benchmark, small calls</h1></body>
</html>
"""


class BusSession:
    """What tests/e2e/keyring.py's Keyring needs of a session, for the program's own bus."""

    def __init__(self, tmp: Path, env: dict[str, str]) -> None:
        self.tmp = tmp
        self._env = env
        self.procs: list[subprocess.Popen] = []

    def env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        return {**self._env, **(extra or {})}


class Site:
    """The fake site behind the proxy, with the blob and the upload call."""

    def __init__(self, scratch: Path, size: int) -> None:
        self.size = size
        self.blob = os.urandom(size)
        rng = random.Random(7)
        offsets = sorted({0, size - 1, *(rng.randrange(size) for _ in range(62))})
        self.samples = [[o, self.blob[o]] for o in offsets]
        self.ca = CertificateAuthority(scratch / "ca")
        self.site = FakeSite(self.ca, HOST)
        self.proxy = ConnectProxy(self.site.port)
        self.site.script("sync", self._answer)
        self.upload = scratch / "upload.bin"
        self.upload.write_bytes(self.blob)
        self._key = h.CLEANUP.add(self._close)

    def _answer(self, request) -> Answer:
        path = request.path.split("?")[0]
        if request.method == "GET" and path == GET_PATH:
            return Answer(200, self.blob, {"Content-Type": "application/octet-stream"})
        if request.method == "POST" and path == POST_PATH:
            return json_answer(200, {"received": len(request.body)})
        if path == SMALL_PATH:
            return json_answer(200, {"ok": True})
        return json_answer(404, {"code": "not_found"})

    def forget(self) -> None:
        """Drops the requests the fake site keeps (bodies included), so that memory stays flat."""
        with self.site.cond:
            self.site.requests.clear()

    def _close(self) -> None:
        self.proxy.close()
        self.site.close()

    def close(self) -> None:
        h.CLEANUP.run(self._key)


def measure_shell(web_root: Path, site: Site, token: str, display: h.Display, collector: h.Collector,
                  scratch: Path, args: argparse.Namespace) -> dict:
    params = {"size": args.size, "reps": args.reps, "delay": args.delay, "samples": site.samples,
              "get": GET_PATH, "post": POST_PATH, "small": SMALL_PATH, "calls": args.small}
    page = (SMALL_PAGE if args.small else CLOUD_PAGE).replace("__PRELUDE__", h.page_prelude(collector.url)).replace("__PARAMS__", json.dumps(params))
    (web_root / "index.html").write_text(page)
    collector.reset()
    keyrings: list[Keyring] = []
    connects_before = len(site.proxy.connects)

    def with_token(env: dict[str, str]) -> None:
        # The token waits in a real Secret Service on the program's own bus, as on a desktop.
        keyring = Keyring(BusSession(scratch, env)).__enter__()
        keyrings.append(keyring)
        keyring.store(token, service=IDENTIFIER, username=HOST)

    env = {"HTTPS_PROXY": site.proxy.url, "SSL_CERT_FILE": str(site.ca.cert_path), "NO_PROXY": "127.0.0.1"}
    run = h.start(h.SHELL, web_root, display, scratch, args.timeout, extra_env=env, on_bus=with_token)
    try:
        got = collector.wait("cloud", args.timeout + args.reps * 30, run.proc, run.log)
        if not str(got.data.get("href", "")).startswith("korrin://"):
            raise h.BenchError(f"the shell showed {got.data.get('href')!r}, not its korrin:// page")
    finally:
        run.stop()
        for keyring in keyrings:
            keyring.__exit__(None, None, None)
        site.forget()
    connections = len(site.proxy.connects) - connects_before
    if args.small:
        return {"call_ms": got.data["calls"], "series_ms": [got.data["series"]], "connections": connections}
    reps = got.data["reps"]
    return {"get_ms": [r["get_ms"] for r in reps], "post_ms": [r["post_ms"] for r in reps],
            "copy_ms": [r["copy_ms"] for r in reps]}


def curl(site: Site, token: str, *argv: str) -> tuple[int, int, float]:
    """(status, bytes received, milliseconds of the transfer) of one curl call."""
    done = subprocess.run(
        ["curl", "-sS", "--proxy", site.proxy.url, "--cacert", str(site.ca.cert_path), "-A", USER_AGENT,
         "-H", f"Authorization: Bearer {token}", "-w", "%{http_code} %{size_download} %{time_total}", *argv],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise h.BenchError(f"curl {' '.join(argv)} failed: {done.stderr.strip()}")
    status, size, seconds = done.stdout.split()[-3:]
    return int(status), int(size), float(seconds) * 1000


def measure_curl(site: Site, token: str, scratch: Path, args: argparse.Namespace) -> dict:
    url = f"https://{HOST}"
    kept = scratch / "fetched.bin"
    out: dict[str, list[float]] = {"get_ms": [], "get_null_ms": [], "post_ms": []}
    for _ in range(args.reps):
        status, size, ms = curl(site, token, "-o", str(kept), url + GET_PATH)
        if status != 200 or size != args.size or kept.stat().st_size != args.size:
            raise h.BenchError(f"curl's GET gave status {status} and {size} bytes")
        kept.unlink()
        out["get_ms"].append(ms)
        status, size, ms = curl(site, token, "-o", "/dev/null", url + GET_PATH)
        if status != 200 or size != args.size:
            raise h.BenchError(f"curl's GET gave status {status} and {size} bytes")
        out["get_null_ms"].append(ms)
        status, _, ms = curl(site, token, "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                             "--data-binary", f"@{site.upload}", url + POST_PATH)
        if status != 200:
            raise h.BenchError(f"curl's POST gave status {status}")
        out["post_ms"].append(ms)
        site.forget()
    return out


def curl_base(site: Site, token: str) -> list[str]:
    return ["curl", "-sS", "--proxy", site.proxy.url, "--cacert", str(site.ca.cert_path), "-A", USER_AGENT,
            "-H", f"Authorization: Bearer {token}"]


def measure_small_curl(site: Site, token: str, args: argparse.Namespace) -> dict:
    """Per call: one curl process over one kept connection (the first, untimed, transfer opens it;
    curl's time_total of each later one), and fresh curl processes (wall time of each, the process
    start included, as the page's clock includes all the shell does)."""
    url = f"https://{HOST}{SMALL_PATH}"
    marker = "\n@@ %{http_code} %{num_connects} %{time_total}\n"
    start = time.perf_counter()
    done = subprocess.run([*curl_base(site, token), "-w", marker, *([url] * (args.small + 1))],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    kept_wall = (time.perf_counter() - start) * 1000
    if done.returncode != 0:
        raise h.BenchError(f"curl with {args.small + 1} URLs failed: {done.stderr.strip()}")
    transfers = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("@@ ")]
    if len(transfers) != args.small + 1 or any(status != "200" for status, _, _ in transfers):
        raise h.BenchError(f"curl with {args.small + 1} URLs gave {transfers}")
    kept_connects = sum(int(n) for _, n, _ in transfers)
    fresh = []
    for _ in range(args.small):
        start = time.perf_counter()
        done = subprocess.run([*curl_base(site, token), "-o", "/dev/null", "-w", "%{http_code}", url],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        fresh.append((time.perf_counter() - start) * 1000)
        if done.returncode != 0 or done.stdout.strip() != "200":
            raise h.BenchError(f"a fresh curl failed: {done.stdout.strip()} {done.stderr.strip()}")
    site.forget()
    return {"kept_ms": [float(t) * 1000 for _, _, t in transfers[1:]], "kept_wall_ms": [kept_wall / (args.small + 1)],
            "kept_connects": kept_connects, "fresh_ms": fresh}


def report_small(args: argparse.Namespace, shell_rounds: list[dict], curl_rounds: list[dict]) -> bool:
    def flat(rounds: list[dict], key: str) -> list[float]:
        return [x for r in rounds for x in r[key]]

    shell = flat(shell_rounds, "call_ms")
    fresh, kept, kept_wall = flat(curl_rounds, "fresh_ms"), flat(curl_rounds, "kept_ms"), flat(curl_rounds, "kept_wall_ms")
    print()
    print(f"cloud proxy, small calls: {args.rounds} rounds, {args.small} GETs of {SMALL_PATH} in a row per round and "
          f"side, through one CONNECT proxy to one fake site; milliseconds per call")
    head = f"{'figure':<52}{'median':>10}{'min':>10}{'p90':>10}"
    print(head)
    print("-" * len(head))

    def row(title: str, xs: list[float]) -> None:
        p90 = sorted(xs)[min(len(xs) - 1, int(len(xs) * 0.9))]
        print(f"{title:<52}{h.median(xs):>10.2f}{min(xs):>10.2f}{p90:>10.2f}")

    row("shell: page's cloud.request, awaited", shell)
    row("shell: the whole series / calls", flat(shell_rounds, "series_ms"))
    row("curl: a fresh process per call (wall)", fresh)
    row("curl: one process, one kept connection (time_total)", kept)
    row("curl: one process, one kept connection (wall / calls)", kept_wall)
    # The series figure: the page's clock rounds each call to a millisecond.
    shell = flat(shell_rounds, "series_ms")
    r = h.ratio(h.median(shell), h.median(fresh))
    print(f"\nshell (series per call) / fresh curl: {r:.3f} (goal at most {SMALL_GOAL}: {'met' if r <= SMALL_GOAL else 'NOT met'}); "
          f"shell / kept curl: {h.ratio(h.median(shell), h.median(kept)):.2f}")
    print(f"connections per round: shell {[r['connections'] for r in shell_rounds]} "
          f"(the warm-up call included), kept curl {[r['kept_connects'] for r in curl_rounds]}")
    return r <= SMALL_GOAL


def report_table(args: argparse.Namespace, shell_rounds: list[dict], curl_rounds: list[dict]) -> bool:
    mib = args.size / 2**20

    def flat(rounds: list[dict], key: str) -> list[float]:
        return [x for r in rounds for x in r[key]]

    def per_round(key: str, curl_key: str) -> float:
        return h.median([h.ratio(h.median(s[key]), h.median(c[curl_key])) for s, c in zip(shell_rounds, curl_rounds)])

    print()
    print(f"cloud proxy: {args.rounds} rounds, shell and curl alternating, {args.reps} GETs and POSTs of {mib:g} MiB "
          f"per round and side, through one CONNECT proxy to one fake site; milliseconds")
    head = (f"{'figure':<46}{'shell med':>10}{'shell min':>10}{'curl med':>10}{'curl min':>10}"
            f"{'ratio med':>10}{'ratio min':>10}{'per round':>10}  goal")
    print(head)
    print("-" * len(head))
    ok = True
    rows = [
        (f"GET {mib:g} MiB (curl -o file)", "get_ms", "get_ms", GET_GOAL),
        (f"GET {mib:g} MiB (curl -o /dev/null)", "get_ms", "get_null_ms", None),
        (f"POST {mib:g} MiB (curl --data-binary @file)", "post_ms", "post_ms", POST_GOAL),
    ]
    for title, key, curl_key, goal in rows:
        s, c = flat(shell_rounds, key), flat(curl_rounds, curl_key)
        rm, rn = h.ratio(h.median(s), h.median(c)), h.ratio(min(s), min(c))
        mark = (f"<={goal} " + ("ok" if rm <= goal else "OVER")) if goal else "-"
        if goal:
            ok = ok and rm <= goal
        print(f"{title:<46}{h.median(s):>10.1f}{min(s):>10.1f}{h.median(c):>10.1f}{min(c):>10.1f}"
              f"{rm:>10.3f}{rn:>10.3f}{per_round(key, curl_key):>10.3f}  {mark}")
    print(f"\ngoal (shell/curl medians within {GET_GOAL}x for GET, {POST_GOAL}x for POST): "
          f"{'met' if ok else 'NOT met'}")
    print("\nGET, where the page's share goes (medians, ms)")
    print(f"  for scale, a copy of the body into a new array in the page (none is made):  "
          f"{h.median(flat(shell_rounds, 'copy_ms')):8.1f}")
    print(f"  curl keeping the body (-o file) over dropping it (-o /dev/null):          "
          f"{h.median(flat(curl_rounds, 'get_ms')) - h.median(flat(curl_rounds, 'get_null_ms')):8.1f}")
    return ok


def body(args: argparse.Namespace, scratch: Path, display: h.Display, collector: h.Collector) -> int:
    h.build_programs([h.SHELL_BIN, h.BUILD / "webext" / "korrin-webext.so"], ["dunmere"], build=not args.no_build)
    h.check_shell_root()
    web_root = scratch / "site" / "web"  # shell.json would be looked for in site/, where there is none
    web_root.mkdir(parents=True)
    if args.small:
        args.size = 1024  # the blob is not fetched
    print(f"making {args.size / 2**20:g} MiB of random bytes and the site ...", file=sys.stderr, flush=True)
    site = Site(scratch, args.size)
    token = TOKEN_PREFIX + secrets.token_hex(20)
    shell_rounds: list[dict] = []
    curl_rounds: list[dict] = []
    try:
        for i in range(args.warmup + args.rounds):
            measured = i >= args.warmup
            label = f"round {i - args.warmup + 1}/{args.rounds}" if measured else f"warm-up {i + 1}"
            for side in (("shell", "curl") if i % 2 == 0 else ("curl", "shell")):
                time.sleep(args.settle)
                if side == "shell":
                    got = measure_shell(web_root, site, token, display, collector, scratch / f"round{i:02d}-shell", args)
                elif args.small:
                    got = measure_small_curl(site, token, args)
                else:
                    got = measure_curl(site, token, scratch, args)
                if args.small:
                    figures = (f"median {h.median(got['call_ms']):7.2f} ms, series {got['series_ms'][0]:7.2f} ms, "
                               f"{got['connections']} connections"
                               if side == "shell" else
                               f"fresh {h.median(got['fresh_ms']):7.2f} ms, kept {h.median(got['kept_ms']):7.2f} ms")
                    print(f"{label:<13} {side:<5} {figures}", file=sys.stderr, flush=True)
                    if measured:
                        (shell_rounds if side == "shell" else curl_rounds).append(got)
                    continue
                extra = ("   GET to /dev/null " + " ".join(f"{x:7.1f}" for x in got["get_null_ms"])) if side == "curl" else ""
                print(f"{label:<13} {side:<5} GET " + " ".join(f"{x:7.1f}" for x in got["get_ms"]) +
                      "   POST " + " ".join(f"{x:7.1f}" for x in got["post_ms"]) + extra, file=sys.stderr, flush=True)
                if measured:
                    (shell_rounds if side == "shell" else curl_rounds).append(got)
    finally:
        site.close()
    ok = (report_small if args.small else report_table)(args, shell_rounds, curl_rounds)
    if args.json:
        args.json.write_text(json.dumps({"shell": shell_rounds, "curl": curl_rounds}, indent=1))
    return 0 if ok or not args.strict else 3


def prepare(args: argparse.Namespace) -> None:
    if args.rounds < 1 or args.reps < 1:
        raise h.BenchError("--rounds and --reps must be at least 1")
    if args.small < 0:
        raise h.BenchError("--small must not be negative")
    if args.build_dir is not None:
        h.BUILD = args.build_dir.resolve()
        h.SHELL_BIN = h.BUILD / "dunmere"
        h.SHELL.binary = h.SHELL_BIN


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    h.common_args(parser, default_rounds=5)
    parser.add_argument("--reps", type=int, default=2, help="GETs and POSTs per round and side")
    parser.add_argument("--size", type=int, default=100 * 2**20, help="bytes of the body each way")
    parser.add_argument("--delay", type=int, default=500, help="milliseconds the page waits after load before timing")
    parser.add_argument("--settle", type=float, default=2.0, help="seconds to wait before each side's figures")
    parser.add_argument("--small", type=int, default=0, metavar="N",
                        help="time N small calls in a row instead of the large GET and POST")
    parser.add_argument("--build-dir", type=Path, help="the build folder of the shell (default: build)")
    parser.add_argument("--strict", action="store_true", help="exit with status 3 when a goal is missed")
    args = parser.parse_args()
    return h.run_main(body, args, prepare)


if __name__ == "__main__":
    sys.exit(main())
