#!/usr/bin/env python3
"""Against a release: this tree's partpeek, built in Release, against another
build of it (an earlier release) on the same runs, alternated.

Usage: bench/versus_bench.py BUILD_DIR PAIRS OTHER_PARTPEEK

Writes, beside BUILD_DIR (built in Release when missing), the 512 MiB image
of order_bench.py (16 parts of 32 MiB, text and random bytes in turn, its
table in byte order and last part first, each also as `zstd -1`), and
prints, as medians of per-pair ratios over PAIRS alternated pairs, wall and
CPU time of this build against OTHER_PARTPEEK for: saving every part from
the file, from the file with --jobs=2, from a pipe and from the .zst in
both table orders, and hashing every part from the file and from a pipe.
Below 1 is faster than the other build.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import build, compare, sh  # noqa: E402
from order_bench import make_images  # noqa: E402


def main():
    other = os.path.abspath(sys.argv[3])
    pp, mk = build()
    make_images(mk)
    reset = lambda: sh("rm -rf d && mkdir d")
    for name, run in (("file", "{} -q -s -o d asc.img"),
                      ("file, --jobs=2", "{} --jobs=2 -q -s -o d asc.img"),
                      ("pipe", "cat asc.img | {} -q -s -o d"),
                      ("pipe, last-first", "cat desc.img | {} -q -s -o d"),
                      (".zst", "{} -q -s -o d asc.img.zst"),
                      (".zst, last-first", "{} -q -s -o d desc.img.zst"),
                      ("sha256, file", "{} --sha256 asc.img >/dev/null"),
                      ("sha256, pipe", "cat asc.img | {} --sha256 >/dev/null")):
        compare(f"{name} / other", run.format(f"{pp} --no-progress"),
                run.format(f"{other} --no-progress"), reset)


if __name__ == "__main__":
    main()
