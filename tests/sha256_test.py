#!/usr/bin/env python3
"""sha256_test.py PARTPEEK: --sha256 gives each listed part the SHA-256 of
the image's bytes for it, as hashlib computes it here, from a file and from
a pipe, listing only and saving: dense parts, holes, written zeros, an empty
part, a duplicate entry (had from a stream in the same pass) and one cut by
the image's end. A
part that could not be read whole has no digest and its usual error line."""
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess

from checks import PARTPEEK, SCRATCH, check, finish

MiB = 1 << 20
PAST_END = "ERROR: Part runs past the end of the image\n"
def build_image(rng):
    """The image file, with holes where parts have them; returns its bytes
    and each part's (name, start sector, size)."""
    parts = [("dense", 3 * MiB), ("holes", 2 * MiB), ("written zeros", MiB + 100), ("empty", 0),
             ("spans a hole run", 5 * MiB)]
    table, sector = [], 17
    for name, size in parts:
        table.append((name, sector, size))
        sector += (size + 511) // 512 + 9
    table.append(("duplicate", table[0][1], table[0][2]))
    table.append(("cut by the end", sector, 64 * MiB))
    end = sector * 512 + 300000
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(table), 0, bytes(8))
    for _, start, size in table:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    path = os.path.join(SCRATCH, "card.img")
    with open(path, "wb") as f:
        f.truncate(end)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        at = lambda i: table[i][1] * 512
        f.seek(at(0))
        f.write(rng.randbytes(3 * MiB))
        f.seek(at(1) + 256 * 1024)  # data in the middle, holes around it
        f.write(rng.randbytes(256 * 1024))
        f.seek(at(2))
        f.write(bytes(MiB) + rng.randbytes(100))
        f.seek(at(4) + 3 * MiB)  # a long hole first, then data to the end
        f.write(rng.randbytes(2 * MiB))
        f.seek(sector * 512)
        f.write(rng.randbytes(300000))
    return open(path, "rb").read(), table


def run(args, piped=None):
    image = None if piped is not None else "card.img"
    r = subprocess.run([PARTPEEK] + args + ([image] if image else []), input=piped,
                       capture_output=True, cwd=SCRATCH)
    return r.returncode, r.stdout, r.stderr.decode()


def main():
    image, table = build_image(random.Random(16))
    want = {name: hashlib.sha256(image[start * 512:start * 512 + size]).hexdigest()
            for name, start, size in table if start * 512 + size <= len(image)}

    for how in ("file", "pipe"):
        piped = image if how == "pipe" else None
        for saving in (False, True):
            shutil.rmtree(os.path.join(SCRATCH, "out"), ignore_errors=True)
            os.mkdir(os.path.join(SCRATCH, "out"))
            what = f"{how}, {'saving' if saving else 'listing only'}"
            status, out, err = run(["-J", "--sha256"] + (["-o", "out"] if saving else []), piped)
            check(status == 0, f"{what}: status {status}")
            parts = json.loads(out)["parts"]
            for (name, start, size), part in zip(table, parts):
                # The image ends in the last.
                missed = name == "cut by the end"
                got = part.get("sha256")
                check(got == (None if missed else want[name]),
                      f"{what}, {name}: sha256 {got}, want {None if missed else want[name]}")
                if saving and not missed:
                    saved = open(os.path.join(SCRATCH, "out", f"{table.index((name, start, size))}.img"), "rb").read()
                    check(saved == image[start * 512:start * 512 + size], f"{what}, {name}: saved bytes")
            check(err == PAST_END, f"{what}: stderr {err!r}, want {PAST_END!r}")

    # The text report: one sha256 line just before each part's blank line,
    # after the holds line when both are asked; none for a part not read whole.
    status, out, err = run(["--identify", "--sha256"])
    blocks = out.decode().split("\n\n")[:-1]
    for (name, _, _), block in zip(table, blocks):
        lines = block.split("\n")
        if name == "cut by the end":
            check(not any(l.startswith("\tsha256: ") for l in lines), f"text, {name}: {lines}")
            continue
        check(lines[-2].startswith("\tholds: ") and lines[-1] == f"\tsha256: {want[name]}",
              f"text, {name}: {lines[-2:]}")
        check(re.fullmatch(r"\tsha256: [0-9a-f]{64}", lines[-1]) is not None, f"text, {name}")
    check(err == PAST_END, f"text: stderr {err!r}")

    return (f"{len(table)} parts hashed as hashlib hashes them, from a file and a pipe, "
            "listing and saving")


if __name__ == "__main__":
    finish(main)
