#!/usr/bin/env python3
"""cross_compare.py REFERENCE OTHER: the same answers from two builds of
partpeek (amd64's, and one for another architecture, run natively or
through an emulator's script) on a table of images: listings at every
verbosity, JSON, digests, naming, --check and --map, saves to files and to
standard output, from the file, a pipe and compressed files; parts past 4
GiB, past the image's end and of 0xFFFFFFFF bytes. Both run unconfined, for
an emulator offers no confinement. Standard output, standard error, the
status and every saved file must be the same, byte for byte."""
import hashlib
import os
import random
import struct
import subprocess
import sys

from checks import SCRATCH, check, finish

REFERENCE, OTHER = (os.path.abspath(a) for a in sys.argv[1:3])
GiB = 1 << 30


def write(name, parts, length, rng, hidden=()):
    """A card image: parts as (sector, size, data or None for a hole) and
    entries past the count as (sector, size)."""
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0x01020304, len(parts), 0xabcd,
                                              bytes(range(1, 9)))
    for start, size, _ in parts:
        block += struct.pack("<IIII", start, size, 0x5a5a, 0x00646461 if start % 2 else 7)
    for start, size in hidden:
        block += struct.pack("<IIII", start, size, 0, 0)
    with open(os.path.join(SCRATCH, name), "wb") as f:
        f.truncate(length)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for start, size, data in parts:
            if data is not None:
                f.seek(start * 512)
                f.write(data[:max(0, min(len(data), length - start * 512))])


def images():
    rng = random.Random(32)
    r = rng.randbytes
    # Out of order, overlapping, over the header, one past the end, empty.
    write("mixed.img", [(40, 300000, r(300000)), (16, 4000, r(4000)), (100, 50000, None),
                        (12, 2048, None), (1200, 9000, r(9000)), (700, 0, None)],
          1200 * 512 + 5000, rng, hidden=[(3, 77)])
    # Past 4 GiB: a part at 4 GiB, one of 0xFFFFFFFF bytes, one past the end.
    write("far.img", [(16, 65536, r(65536)), (8388608, 100000, r(100000)),
                      (8388800, 0xFFFFFFFF, None), (18874368, 512, None)],
          9 * GiB, rng)
    # A filesystem to name.
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "cross", "-U",
                    "6c2a4b1e-0d3f-4a55-9a7e-1f2b3c4d5e6f", os.path.join(SCRATCH, "fs"), "4M"],
                   check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000"))
    fs = open(os.path.join(SCRATCH, "fs"), "rb").read()
    write("named.img", [(16, len(fs), fs), (16 + len(fs) // 512, 70000, r(70000))],
          16 * 512 + len(fs) + 70000, rng)
    for tool, name in (("zstd -q -k -f", "mixed.img"), ("xz -k -f -T2 --block-size=65536", "named.img"),
                       ("gzip -k -f", "named.img")):
        subprocess.run(f"{tool} {name}", shell=True, check=True, cwd=SCRATCH)


RUNS = [[], ["-v"], ["-vv"], ["-J"], ["--check"], ["--map"], ["-J", "--check", "--map"],
        ["--sha256"], ["-J", "--identify", "--sha256"], ["-q", "-s", "-o", "out"],
        ["-s", "-o", "out/p%03x.bin"], ["-q", "-p", "1", "-o", "-"]]
INPUTS = {"mixed.img": ("file", "pipe"), "named.img": ("file", "pipe"),
          "mixed.img.zst": ("file",), "named.img.xz": ("file", "pipe"), "named.img.gz": ("file",),
          "far.img": ("file",)}


def run(tool, args, name, how):
    out = os.path.join(SCRATCH, "out")
    subprocess.run(["rm", "-rf", out])
    os.mkdir(out)
    path = os.path.join(SCRATCH, name)
    stdin = open(path, "rb") if how == "pipe" else None
    p = subprocess.run([tool, "--sandbox=off"] + args + ([] if stdin else [path]), stdin=stdin,
                       capture_output=True, cwd=SCRATCH)
    files = {}
    for n in sorted(os.listdir(out)):
        h = hashlib.sha256()
        with open(os.path.join(out, n), "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
        files[n] = h.hexdigest()
    return p.returncode, p.stdout, p.stderr, files


def main():
    images()
    compared = 0
    for name, ways in INPUTS.items():
        for how in ways:
            for args in RUNS:
                # A 4 GiB part is hashed and named natively only: emulated,
                # it would take minutes.
                if name == "far.img" and ("--sha256" in args or "--identify" in args):
                    continue
                what = f"{' '.join(args)} {name} from {how}"
                want, got = run(REFERENCE, args, name, how), run(OTHER, args, name, how)
                compared += 1
                for k, field in enumerate(("status", "stdout", "stderr", "saved files")):
                    check(want[k] == got[k], f"{what}: {field} differs: "
                                             f"{str(want[k])[:300]} / {str(got[k])[:300]}")
    return f"{compared} runs give the same bytes from both builds"


if __name__ == "__main__":
    finish(main)
