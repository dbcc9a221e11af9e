#!/usr/bin/env python3
"""cut_test.py PARTPEEK: images of 30 KB and 800 KB compressed with gzip, xz,
bzip2 and zstd, each cut by 1, 8 and 100 bytes, from the file and from a
pipe: where the bytes that decode hold the header block, the header and the
listing are the plain image's; every part read is failed with the decoder's
text, none saved, hashed or marked verified, as no check covered it; where
nothing holds the header, the decoder's text and the refusal."""
import bz2
import hashlib
import json
import lzma
import os
import random
import struct
import subprocess
import zlib

from checks import PARTPEEK, SCRATCH, check, finish


def image(size, rng):
    """A card image of size bytes, parts of random bytes over most of it."""
    parts = [(16, size // 4), (16 + size // 4 // 512 + 1, size // 3)]
    last = parts[-1][0] * 512 + parts[-1][1]
    parts.append(((last + 511) // 512, size - (last + 511) // 512 * 512))
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 1, len(parts), 2, bytes(8))
    for start, n in parts:
        block += struct.pack("<IIII", start, n, 0, 0x00646461)
    data = bytearray(size)
    data[7168:7168 + len(block)] = block
    for start, n in parts:
        data[start * 512:start * 512 + n] = rng.randbytes(n)
    return bytes(data), parts


def zstd_decode(b):
    return subprocess.run(["zstd", "-qdc"], input=b, capture_output=True).stdout


def bz2_decode(b):
    try:
        return bz2.BZ2Decompressor().decompress(b)
    except (OSError, EOFError):
        return b""


# How each is made, what its own tools decode of a cut stream, and whether
# partpeek decodes it itself where libarchive can read nothing: libarchive
# gives nothing of a block it could not fill (64 to 128 KiB decoded), so a
# small bzip2 or zstd image cut short may be refused where its tool decodes
# its header.
FORMATS = {
    "gz": (["gzip", "-nc"], lambda b: zlib.decompressobj(31).decompress(b), True),
    "xz": (["xz", "-c"], lambda b: lzma.LZMADecompressor().decompress(b), True),
    "bz2": (["bzip2", "-c"], bz2_decode, False),
    "zst": (["zstd", "-qc"], zstd_decode, False),
}


def run(args, name, pipe):
    out = os.path.join(SCRATCH, "out")
    for f in os.listdir(out):
        os.unlink(os.path.join(out, f))
    data = open(os.path.join(SCRATCH, name), "rb").read()
    r = subprocess.run([PARTPEEK] + args + ([] if pipe else [name]), input=data if pipe else None,
                       capture_output=True, cwd=SCRATCH)
    saved = {f: open(os.path.join(out, f), "rb").read() for f in os.listdir(out)}
    return r.returncode, r.stdout, r.stderr.decode(), saved


def main():
    rng = random.Random(40)
    os.mkdir(os.path.join(SCRATCH, "out"))
    cases = 0
    for size in (30000, 800000):
        plain, parts = image(size, rng)
        with open(os.path.join(SCRATCH, "plain.img"), "wb") as f:
            f.write(plain)
        want_list = subprocess.run([PARTPEEK, "-v", "plain.img"], capture_output=True,
                                   cwd=SCRATCH).stdout
        want_doc = json.loads(subprocess.run([PARTPEEK, "-J", "plain.img"], capture_output=True,
                                             cwd=SCRATCH).stdout)
        for suffix, (tool, decode, own) in FORMATS.items():
            packed = subprocess.run(tool, input=plain, capture_output=True, check=True).stdout
            for cut in (1, 8, 100):
                name = f"cut.{suffix}"
                with open(os.path.join(SCRATCH, name), "wb") as f:
                    f.write(packed[:-cut])
                # The header is there to list where the format's own tool
                # decodes past it; it must be listed where partpeek's
                # decoder, or a block of libarchive's, holds it.
                decoded = len(decode(packed[:-cut]))
                holds = decoded >= 8192
                must = holds and (own or decoded >= 256 << 10)
                for pipe in (False, True):
                    what = f"{size} B as .{suffix} cut by {cut}{' in a pipe' if pipe else ''}"
                    cases += 1
                    status, out, err, _ = run(["-v"], name, pipe)
                    if status == 1:
                        lines = err.splitlines()
                        check(not must and out == b"" and len(lines) == 2 and lines[0] and
                              lines[1] == "ERROR: Not a phoenix image",
                              f"{what}: refused with {err!r}")
                        continue
                    check(holds, f"{what}: listed from bytes that do not decode")
                    check(status == 0 and out == want_list and err == "",
                          f"{what}: listing {status} {out[:200]!r} {err!r}")
                    # Every part read fails: no check covered it.
                    status, out, err, saved = run(["-J", "--sha256", "-o", "out"], name, pipe)
                    doc = json.loads(out)
                    check(status == 0 and doc["header"] == want_doc["header"] and
                          [p["index"] for p in doc["parts"]] == list(range(len(parts))),
                          f"{what}: {status} {out[:200]!r}")
                    check(all("sha256" not in p and p["verified"] is False for p in doc["parts"]),
                          f"{what}: a part passed as sound: {doc['parts']}")
                    check(sorted(saved) == [f"{i}.img" for i in range(len(parts))] and
                          not any(saved.values()), f"{what}: saved {saved.keys()}")
                    lines = err.splitlines()
                    check(len(lines) == len(parts) and len(set(lines)) == 1 and lines[0] and
                          not lines[0].startswith(("ERROR", "WARNING")),
                          f"{what}: told {err!r}")
            # Uncut, every part is verified: the cuts alone fail them.
            with open(os.path.join(SCRATCH, f"whole.{suffix}"), "wb") as f:
                f.write(packed)
            status, out, err, saved = run(["-J", "--sha256", "-o", "out"], f"whole.{suffix}", True)
            sums = [hashlib.sha256(plain[s * 512:s * 512 + n]).hexdigest() for s, n in parts]
            check(status == 0 and err == "" and
                  [(p["sha256"], p["verified"]) for p in json.loads(out)["parts"]] ==
                  [(s, True) for s in sums], f"{size} B as .{suffix}, whole: {err!r}")
    return f"{cases} cut images: listed where they decode, no part passed as sound"


if __name__ == "__main__":
    finish(main)
