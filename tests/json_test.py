#!/usr/bin/env python3
"""json_test.py PARTPEEK: the -J report, read by a real JSON parser and held
field by field against the header block's bytes, which are packed here and
decoded here, apart from the tool's own code."""
import json
import os
import random
import struct
import subprocess

from checks import PARTPEEK, SCRATCH, check, finish

def header_block(part_count, entries, rng):
    """A 1024-byte header block with random uninterpreted fields."""
    block = b"PHOENIX_CARD_IMG" + struct.pack(
        "<IHH8s", rng.getrandbits(32), part_count, rng.getrandbits(16), rng.randbytes(8))
    for start, size in entries[:62]:
        block += struct.pack("<IIII", start, size, rng.getrandbits(32), rng.getrandbits(32))
    return block.ljust(1024, b"\0")


def run(args, image=None, piped=None):
    return subprocess.run([PARTPEEK] + args + ([image] if image else []), input=piped,
                          capture_output=True, cwd=SCRATCH)


def expect_document(name, out, block, selected):
    """The document must parse and hold exactly the selected entries, in table order."""
    try:
        doc = json.loads(out)
    except ValueError as e:
        check(False, f"{name}: not JSON ({e}): {out[:200]!r}")
        return
    opaque_u32, part_count, opaque_u16 = struct.unpack_from("<IHH", block, 16)
    check(doc["header"] == {"opaque_u32": opaque_u32, "part_count": part_count,
                            "opaque_u16": opaque_u16, "pad": block[24:32].hex()},
          f"{name}: header {doc['header']}")
    check([p["index"] for p in doc["parts"]] == selected,
          f"{name}: indexes {[p['index'] for p in doc['parts']]}, want {selected}")
    for part in doc["parts"]:
        start, size, opaque, sig = struct.unpack_from("<IIII", block, 32 + 16 * part["index"])
        want = {"index": part["index"], "start": start, "offset": start * 512, "size": size,
                "opaque": opaque, "sig": sig}
        check(part == want, f"{name}: part {part}, want {want}")
        check(all(type(v) is int for v in part.values()), f"{name}: not all integers: {part}")


def main():
    rng = random.Random(7)
    image = os.path.join(SCRATCH, "card.img")
    far = [(0x00800000, 1), (0xFFFFFFFF, 0xFFFFFFFF), (0x7FFFFFFF, 4096)]
    cases = [
        # name, part_count, entries, options, selected
        ("no entries", 0, [], [], []),
        ("62 entries", 62, [(16 + i, i) for i in range(62)], [], list(range(62))),
        ("63 claimed", 63, [(16 + i, i) for i in range(62)], ["-v"], list(range(62))),
        ("past 4 GiB", 3, far, ["-q"], [0, 1, 2]),
        ("a selection", 62, [(16 + i, i) for i in range(62)], ["-p", "61"], [61]),
        ("a selection past the table", 3, far, ["-p", "3"], []),
    ]
    for name, count, entries, options, selected in cases:
        block = header_block(count, entries, rng)
        with open(image, "wb") as f:
            f.write(bytes(7168) + block)
        for how in ("file", "pipe"):
            # Saves into a missing directory all fail: the document must not mind.
            args = ["-J"] + options + ["-o", "missing/"]
            r = run(args, image) if how == "file" else run(args, piped=bytes(7168) + block)
            check(r.returncode == 0, f"{name} ({how}): status {r.returncode}")
            fails = r.stderr.decode().count("No such file or directory")
            check(fails == len(selected), f"{name} ({how}): stderr {r.stderr!r}")
            expect_document(f"{name} ({how})", r.stdout, block, selected)

    # The document and part bytes cannot share standard output: refused
    # before anything is read, here a missing image.
    for args in (["-J", "-o", "-", "-p", "1"], ["--json", "--output=-%.0d"]):
        r = run(args + ["missing.img"])
        check(r.returncode == 1 and r.stdout == b""
              and r.stderr == b"ERROR: JSON report and part data cannot share standard output\n",
              f"{args}: {r.returncode} {r.stdout!r} {r.stderr!r}")

    return f"{len(cases) * 2} JSON documents match the header blocks they came from"


if __name__ == "__main__":
    finish(main)
