#!/usr/bin/env python3
"""Decoding benchmark: compressed images read directly against the
decompressor piped into partpeek.

Usage: bench/decode_bench.py [BUILD_DIR] [PAIRS]

Writes, beside BUILD_DIR (default build-bench, built in Release when
missing), a 1 GiB image with two dense parts (384 MiB of text lines and
256 MiB of random bytes) and a part that is a 384 MiB hole, compressed with
`zstd -1`, `xz -1` (one block) and `xz -1 -T0` (blocks of 3 MiB, as a
multithreaded xz writes them); the two dense parts alone, in either order, with
`zstd -1`; and a 48 MiB image compressed with `xz -6`. Prints, as medians of
per-pair ratios over PAIRS alternated pairs (default 21), wall and CPU time
of:
- `partpeek -q -s -o d FILE` against `zstd -dc FILE | partpeek -q -s -o d`
  (and xz; and the many-block xz against `xz -dc -T0 FILE | partpeek`);
- saving the two parts listed last first, which decodes the file a second
  time for the part behind, against saving them listed first first plus one
  more decode of the file (`zstd -dc`): at most 1 when the second pass costs
  no more than a decode;
and peak resident memory for the xz -6 file and the others.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import build, compare, peak_kib, sh  # noqa: E402

MiB = 1 << 20


def write_image(name, parts, length):
    """parts: (start sector, size, source file or None for a hole)."""
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(parts), 0, bytes(8))
    for start, size, _ in parts:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    with open(name, "wb") as f:
        f.truncate(length)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
    for start, size, source in parts:
        if source:
            sh(f"dd if={source} of={name} bs=1M seek={start * 512} oflag=seek_bytes "
               f"count={size} iflag=count_bytes conv=notrunc status=none")


def main():
    pp, mk = build()
    if not os.path.exists("packed.img.xz"):
        sh(f"{mk} text.img 384M && tail -c +8193 text.img > text.bin")
        sh(f"head -c {256 * MiB} /dev/urandom > noise.bin")
        text, noise, hole = 384 * MiB // 512, 256 * MiB // 512, 384 * MiB // 512
        asc = [(16, 384 * MiB, "text.bin"), (16 + text, 256 * MiB, "noise.bin"),
               (16 + text + noise, 384 * MiB, None)]
        write_image("packed.img", asc, (16 + text + noise + hole) * 512)
        write_image("two.img", asc[:2], (16 + text + noise) * 512)
        write_image("owt.img", list(reversed(asc[:2])), (16 + text + noise) * 512)
        sh("zstd -q -1 -f packed.img && xz -1 -k -f packed.img")
        sh("zstd -q -1 -f two.img && zstd -q -1 -f owt.img")
        sh(f"{mk} -r small.img 16M 16M 16M && xz -6 -k -f small.img")
    if not os.path.exists("blocks.img.xz"):
        sh("xz -1 -T0 -c packed.img > blocks.img.xz")

    def fresh():
        sh("rm -rf d && mkdir d && sync")

    print(f"{os.cpu_count()} cores, {sys.argv[2] if len(sys.argv) > 2 else 21} pairs per line")
    for tool in ("zstd", "xz"):
        suffix = "zst" if tool == "zstd" else "xz"
        compare(f"{tool} -1: partpeek FILE / {tool} -dc | partpeek",
                f"{pp} -q -s -o d packed.img.{suffix}",
                f"{tool} -dc packed.img.{suffix} | {pp} -q -s -o d", fresh)
    compare("xz -1 -T0: partpeek FILE / xz -dc -T0 | partpeek", f"{pp} -q -s -o d blocks.img.xz",
            f"xz -dc -T0 blocks.img.xz | {pp} -q -s -o d", fresh)
    compare("last first / first first + a decode", f"{pp} -q -s -o d owt.img.zst",
            f"{pp} -q -s -o d two.img.zst && zstd -dc two.img.zst > /dev/null", fresh)
    fresh()
    print(f"peak RSS: xz -6 file {peak_kib(f'{pp} -q -s -o d small.img.xz')} KiB; "
          f"zstd -1 file {peak_kib(f'{pp} -q -s -o d packed.img.zst')} KiB; "
          f"xz -1 file {peak_kib(f'{pp} -q -s -o d packed.img.xz')} KiB; "
          f"xz -1 -T0 file {peak_kib(f'{pp} -q -s -o d blocks.img.xz')} KiB")
    sh("rm -rf d")


if __name__ == "__main__":
    main()
