#!/usr/bin/env python3
"""Order benchmark: a table listed last part first, read from a compressed
file and from a pipe, against the same image with its table in byte order.

Usage: bench/order_bench.py [BUILD_DIR] [PAIRS]

Writes, beside BUILD_DIR (default build-bench, built in Release when
missing), a 512 MiB image of 16 parts of 32 MiB (text lines and random
bytes in turn) twice, its table in byte order and last part first, and each
compressed with `zstd -1`. Prints, as medians of per-pair ratios over PAIRS
alternated pairs (default 21), wall and CPU time of `partpeek -q -s -o d`
on the last-first .zst against the byte-order .zst, and of `cat IMG |
partpeek -q -s -o d` likewise: both 1 within noise when the stream is read
once, in byte order, whatever the table says.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import build, compare, sh  # noqa: E402

MiB = 1 << 20


def write_image(name, order, data):
    starts = [16 + i * (32 * MiB // 512) for i in range(16)]
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, 16, 0, bytes(8))
    for i in order:
        block += struct.pack("<IIII", starts[i], 32 * MiB, 0, 0x00646461)
    with open(name, "wb") as f:
        f.truncate(starts[-1] * 512 + 32 * MiB)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for i in range(16):
            f.seek(starts[i] * 512)
            f.write(data[i % 2])


def make_images(mk):
    """asc.img and desc.img, and each as .zst, where they are not made yet."""
    if not os.path.exists("desc.img.zst"):
        sh(f"{mk} lines.img 32M && tail -c +8193 lines.img | head -c {32 * MiB} > lines.bin")
        data = [open("lines.bin", "rb").read().ljust(32 * MiB, b"\n"), os.urandom(32 * MiB)]
        write_image("asc.img", range(16), data)
        write_image("desc.img", reversed(range(16)), data)
        sh("zstd -q -1 -f asc.img && zstd -q -1 -f desc.img")


def main():
    pp, mk = build()
    make_images(mk)
    reset = lambda: sh("rm -rf d && mkdir d")
    compare("last-first .zst / byte order", f"{pp} -q -s -o d desc.img.zst",
            f"{pp} -q -s -o d asc.img.zst", reset)
    compare("last-first pipe / byte order", f"cat desc.img | {pp} -q -s -o d",
            f"cat asc.img | {pp} -q -s -o d", reset)


if __name__ == "__main__":
    main()
