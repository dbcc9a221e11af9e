#!/usr/bin/env python3
"""Layout benchmark: --check and --map against a plain listing.

Usage: bench/layout_bench.py [BUILD_DIR] [PAIRS]

Writes, beside BUILD_DIR (default build-bench, built in Release when
missing), a 62-part image of parts from 512 bytes to 4 GiB, all holes, and
prints as medians of per-pair ratios over PAIRS alternated pairs (default
21) the wall and CPU time of 200 runs of `partpeek --check --map FILE`
against 200 runs of `partpeek FILE`: both read the header block alone, so
the ratio should be 1 within noise.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import build, compare  # noqa: E402


def main():
    pp, _ = build()
    if not os.path.exists("layout.img"):
        sizes = [512 << (i % 24) for i in range(62)]  # 512 B to 4 GiB
        block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(sizes), 0, bytes(8))
        sector = 16
        for size in sizes:
            size = min(size, 0xffffffff)
            block += struct.pack("<IIII", sector, size, 0, 0x00646461)
            sector += (size + 511) // 512
        with open("layout.img", "wb") as f:
            f.truncate(sector * 512)
            f.seek(7168)
            f.write(block.ljust(1024, b"\0"))
    loop = "for i in $(seq 200); do {} layout.img >/dev/null; done"
    compare("--check --map, 200 runs", loop.format(f"{pp} --check --map"), loop.format(pp),
            lambda: None)


if __name__ == "__main__":
    main()
