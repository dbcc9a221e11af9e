#!/usr/bin/env python3
"""Digest benchmark: --sha256 against openssl dgst, cp and cat.

Usage: bench/sha256_bench.py [BUILD_DIR] [PAIRS]

Writes, beside BUILD_DIR (default build-bench, built in Release when
missing), an image with one dense 1 GiB part of random bytes and one with a
2 GiB part that holds 12 MiB of data in three pieces and holes elsewhere.
Prints, as medians of per-pair ratios over PAIRS alternated pairs (default
21), wall and CPU time of:
- listing with --sha256 against `openssl dgst -sha256` of the part alone;
- saving with --sha256 against `cp` of the part alone then `openssl dgst`;
- the same save with the kernel's copy taken away (the read/write way, by
  the tests' fault shim, where the test build in build/ has it) against the
  kernel's copy read back by a second thread, which partpeek takes;
- hashing a stream while saving it against `cat | openssl dgst`;
and the bytes read of the 2 GiB part (strace), and peak resident memory of a
stream hashed and saved.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import ROOT, build, compare, peak_kib, sh  # noqa: E402

MiB = 1 << 20
SHIM = os.path.join(ROOT, "build", "tests", "libfault_shim.so")


def bytes_read(cmd, image):
    """Bytes read from the image by read and pread64 (strace)."""
    trace = os.path.join(os.path.dirname(image), "trace")
    sh(f"strace -f -y -s 0 -qq -e trace=read,pread64 -e signal=none -o {trace} {cmd} > /dev/null")
    path, n = os.path.realpath(image), 0
    for line in open(trace):
        line = re.sub(r"^\d+\s+", "", line)  # the thread's id, with -f
        m = re.match(r"\w+\(\d+<(.*?)>, .*\)\s+= (\d+)", line)
        if m and m.group(1) == path:
            n += int(m.group(2))
    return n


def main():
    pp, mk = build()
    if not os.path.exists("dense1g.img"):
        sh(f"{mk} -r dense1g.img 1G")
        sh(f"tail -c +8193 dense1g.img > part1g.bin")  # the part alone, as a user has it
    if not os.path.exists("holes2g.img"):
        sh(f"{mk} -r -H holes2g.img 2G")
    sh("cat dense1g.img part1g.bin > /dev/null")  # warm the page cache

    def fresh():
        sh("rm -rf out && mkdir out && sync")

    print(f"{os.cpu_count()} cores, {sys.argv[2] if len(sys.argv) > 2 else 21} pairs per line")
    compare("listing: --sha256 / openssl dgst", f"{pp} -J --sha256 dense1g.img > /dev/null",
            "openssl dgst -sha256 part1g.bin > /dev/null", lambda: None)
    compare("saving: -s --sha256 / cp + openssl",
            f"{pp} -J --sha256 -o out dense1g.img > /dev/null",
            "cp part1g.bin out/ && openssl dgst -sha256 out/part1g.bin > /dev/null", fresh)
    if os.path.exists(SHIM):
        compare("saving: read/write way / kernel copy",
                f"LD_PRELOAD={SHIM} FAULT_OFF=copy_file_range,sendfile {pp} -J --sha256 -o out "
                "dense1g.img > /dev/null",
                f"{pp} -J --sha256 -o out dense1g.img > /dev/null", fresh)
    compare("stream saved: --sha256 / cat | openssl",
            f"cat dense1g.img | {pp} -J --sha256 -o out > /dev/null",
            "cat part1g.bin | tee out/p.bin | openssl dgst -sha256 > /dev/null", fresh)

    n = bytes_read(f"{pp} -J --sha256 holes2g.img", "holes2g.img")
    print(f"bytes read, 2 GiB part holding 12 MiB: listing {n / MiB:.1f} MiB;", end=" ")
    fresh()
    n = bytes_read(f"{pp} -J --sha256 -o out holes2g.img", "holes2g.img")
    print(f"saving {n / MiB:.1f} MiB")
    fresh()
    print(f"peak RSS, 1 GiB stream hashed and saved: "
          f"{peak_kib(f'cat dense1g.img | {pp} -J --sha256 -o out > /dev/null')} KiB; "
          f"listing a file: {peak_kib(f'{pp} -J --sha256 dense1g.img > /dev/null')} KiB")
    sh("rm -rf out")


if __name__ == "__main__":
    main()
