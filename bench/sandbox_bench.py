#!/usr/bin/env python3
"""Sandbox benchmark: confined runs against the same runs with --no-sandbox.

Usage: bench/sandbox_bench.py [BUILD_DIR] [PAIRS]

Uses, beside BUILD_DIR (default build-bench, built in Release when missing),
a 1 GiB image of four random 256 MiB parts and a 4 MiB one of four 1 MiB
parts (made when missing), and prints as medians of per-pair ratios over
PAIRS alternated pairs (default 21) the wall and CPU time of: 200 listings
of the small image (the run where setting up the sandbox weighs most), 20
listings of it with --identify and --sha256, saving the four large parts,
and saving them from a .zst. Confining costs a few
system calls and building a filter of some sixty rules, once per run.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import build, compare, sh  # noqa: E402


def main():
    pp, mk = build()
    if not os.path.exists("four.img"):
        sh(f"{mk} -r four.img 256M 256M 256M 256M")
    if not os.path.exists("four.img.zst"):
        sh("zstd -q -1 -k four.img")
    if not os.path.exists("small4.img"):
        sh(f"{mk} -r small4.img 1M 1M 1M 1M")

    def fresh():
        sh("rm -rf d && mkdir d")

    loop = "for i in $(seq {n}); do {pp} {args} small4.img >/dev/null; done"
    for n, args in ((200, ""), (20, "--identify --sha256")):
        compare(f"{n} listings {args}", loop.format(n=n, pp=pp, args=args),
                loop.format(n=n, pp=pp, args="--no-sandbox " + args), lambda: None)
    for name in ("four.img", "four.img.zst"):
        compare(f"saving {name}", f"{pp} -q -s -o d {name}",
                f"{pp} --no-sandbox -q -s -o d {name}", fresh)
    sh("rm -rf d")


if __name__ == "__main__":
    main()
