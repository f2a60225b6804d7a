#!/usr/bin/env python3
"""Verifying the minisign signature of an update package: the update component's verifier
(build/verify, bench/verify.cpp) beside the reference tool `minisign -V`, on the same file and
signature in the same run.

A scratch folder gets a key pair without a password (`minisign -G -W`), a package of --mib MiB of
random bytes (100 by default), and its prehashed signature (`minisign -S`). The file is read once
so that both sides hash it from the page cache. Each round then runs both programs, one after the
other (the order flips every round; one unmeasured warm-up round first):

  shell     build/verify PACKAGE SIG PUB          the component's MinisignKey::parse,
                                                  MinisignSignature::parse and verify_file
  minisign  minisign -V -q -m PACKAGE -x SIG -p PUB

Both are timed as whole processes, wall clock from spawn to exit, which is what a caller waits
for. build/verify also prints the time of the verification inside its process, shown apart.
A run in which either side refuses the signature stops the benchmark.

    python3 bench/verify.py --rounds 15
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GOAL = 1.1
ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
VERIFY = BUILD / "verify"


def run_timed(command: list[str]) -> tuple[float, str]:
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = (time.perf_counter() - start) * 1000
    if done.returncode != 0:
        sys.exit(f"{command[0]} refused the signature: {done.stderr.strip()}")
    return elapsed, done.stdout.strip()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--no-build", action="store_true", help="do not build build/verify when it is missing")
    args = parser.parse_args()

    if shutil.which("minisign") is None:
        sys.exit("minisign is not installed (Debian package minisign)")
    if not VERIFY.exists():
        if args.no_build:
            sys.exit(f"{VERIFY} is missing: cmake -S . -B build && cmake --build build -j8 --target verify")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD)], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(BUILD), "-j8", "--target", "verify"], check=True, stdout=subprocess.DEVNULL)

    with tempfile.TemporaryDirectory(prefix="korrin-verify-") as tmp:
        folder = Path(tmp)
        package, sig, pub, sec = folder / "package.tar", folder / "package.tar.minisig", folder / "key.pub", folder / "key.sec"
        subprocess.run(["minisign", "-G", "-W", "-p", str(pub), "-s", str(sec)], check=True, stdout=subprocess.DEVNULL)
        with open(package, "wb") as out:
            for _ in range(args.mib):
                out.write(os.urandom(1 << 20))
        subprocess.run(["minisign", "-S", "-s", str(sec), "-m", str(package), "-x", str(sig)], check=True,
                       stdout=subprocess.DEVNULL)
        package.read_bytes()  # into the page cache

        sides = {
            "shell": [str(VERIFY), str(package), str(sig), str(pub)],
            "minisign": ["minisign", "-V", "-q", "-m", str(package), "-x", str(sig), "-p", str(pub)],
        }
        wall: dict[str, list[float]] = {"shell": [], "minisign": []}
        inside: list[float] = []
        for round_no in range(args.warmup + args.rounds):
            order = ["shell", "minisign"] if round_no % 2 == 0 else ["minisign", "shell"]
            for side in order:
                elapsed, out = run_timed(sides[side])
                if round_no < args.warmup:
                    continue
                wall[side].append(elapsed)
                if side == "shell":
                    inside.append(float(out))

    med = {k: statistics.median(v) for k, v in wall.items()}
    low = {k: min(v) for k, v in wall.items()}
    print(f"verify a {args.mib} MiB package, {args.rounds} rounds (ms)")
    print(f"{'':24}{'shell':>10}{'minisign':>10}{'ratio':>8}")
    print(f"{'process, median':24}{med['shell']:10.1f}{med['minisign']:10.1f}{med['shell'] / med['minisign']:8.3f}"
          f"  {'ok' if med['shell'] / med['minisign'] <= GOAL else 'OVER'} (goal {GOAL})")
    print(f"{'process, minimum':24}{low['shell']:10.1f}{low['minisign']:10.1f}{low['shell'] / low['minisign']:8.3f}")
    print(f"{'in process, median':24}{statistics.median(inside):10.1f}")
    print(f"throughput of the shell's verifier: {args.mib / (statistics.median(inside) / 1000):.0f} MiB/s")


if __name__ == "__main__":
    main()
