#!/usr/bin/env python3
"""order_test.py PARTPEEK: a table that lists its parts out of byte order
(descending, shuffled, overlapping) is read from a pipe or a compressed file once,
forward, in byte order: every part is saved, hashed and named as from the
file, and the report and its messages come out in table order, byte for byte
those of the file read in place."""
import json
import os
import random
import shutil
import struct
import subprocess

from checks import PARTPEEK, SCRATCH, check, finish


def write_image(name, parts, rng):
    """parts: (start sector, size); a part past the end makes the last one cut."""
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(parts), 0, bytes(8))
    for start, size in parts:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    end = max(s * 512 + n for s, n in parts)
    image = bytearray(end)
    image[7168:7168 + len(block)] = block
    for start, size in parts:
        image[start * 512:start * 512 + size] = rng.randbytes(size)
    with open(os.path.join(SCRATCH, name), "wb") as f:
        f.write(image)
    return bytes(image)


def run(args, name, piped):
    out = os.path.join(SCRATCH, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    data = open(os.path.join(SCRATCH, name), "rb").read()
    r = subprocess.run([PARTPEEK] + args + ([] if piped else [name]),
                       input=data if piped else None, capture_output=True, cwd=SCRATCH)
    saved = {n: open(os.path.join(out, n), "rb").read() for n in sorted(os.listdir(out))}
    return r.returncode, r.stdout, r.stderr, saved


def main():
    rng = random.Random(22)
    sizes = [300000, 70000, 0, 200000, 4096, 150000]
    starts, sector = [], 16
    for n in sizes:
        starts.append(sector)
        sector += (n + 511) // 512 + rng.randrange(1, 9)
    ascending = list(zip(starts, sizes))
    shuffled = ascending[:]
    rng.shuffle(shuffled)
    # Overlaps of every kind: a part inside another, two sharing a range, a
    # duplicate entry; one that starts in the header block (never to be had
    # from a pipe, so kept out of this one).
    a, b, c = ascending[0], ascending[3], ascending[5]
    overlapping = [b, (a[0] + 40, 5000), a, (b[0] + 100, b[1]), c, a, (c[0], 0)]
    tables = {"descending": ascending[::-1], "shuffled": shuffled, "overlapping": overlapping}
    runs = [["-q", "-s", "-o", "out"], ["-J", "--sha256", "--identify", "-o", "out"],
            ["-v", "--sha256", "-o", "out"], ["--identify"]]
    done = 0
    for name, parts in tables.items():
        image = write_image(f"{name}.img", parts, rng)
        for tool, suffix in (("gzip -n", "gz"), ("zstd -q", "zst"), ("xz", "xz")):
            subprocess.run(f"{tool} -c {name}.img > {name}.img.{suffix}", shell=True,
                           check=True, cwd=SCRATCH)
        for args in runs:
            want = run(args, f"{name}.img", False)
            check(want[0] == 0 and want[2] == b"", f"{name} {args}: from the file {want[2]!r}")
            for i, (start, size) in enumerate(parts):
                got = want[3].get(f"{i}.img")
                check(got in (None, image[start * 512:start * 512 + size]), f"{name}: part {i}")
            for source, piped in ((f"{name}.img", True), (f"{name}.img.gz", False),
                                  (f"{name}.img.zst", False), (f"{name}.img.xz", True)):
                got = run(args, source, piped)
                what = f"{source}{' piped' if piped else ''} {' '.join(args)}"
                if "-J" in args and source != f"{name}.img":  # checked, every part read
                    out = got[1]
                    check(out.count(b',"verified":true') == out.count(b'"index":'),
                          f"{what}: not verified")
                    got = (got[0], out.replace(b',"verified":true', b""), got[2], got[3])
                check(got == want, f"{what}: {got[0]} {got[2]!r} {got[1][:200]!r}")
                done += 1
        # A part the image cuts: its line comes in its place in the table.
        last = max(range(len(parts)), key=lambda i: parts[i][0])
        cut = [(s, n + 10 ** 6 if i == last else n) for i, (s, n) in enumerate(parts)]
        write_image(f"{name}-cut.img", cut, rng)
        with open(os.path.join(SCRATCH, f"{name}-cut.img"), "r+b") as f:
            f.truncate(max(s * 512 + n for s, n in parts))
        want = run(["-J", "--sha256", "-o", "out"], f"{name}-cut.img", False)
        got = run(["-J", "--sha256", "-o", "out"], f"{name}-cut.img", True)
        check(got == want and want[2] == b"ERROR: Part runs past the end of the image\n",
              f"{name}, cut: {got[2]!r} {want[2]!r}")
        check("sha256" not in json.loads(got[1])["parts"][last], f"{name}, cut: hashed")
    # One file for every part: it ends holding the part last in the table,
    # from a pipe as from the file, and each part before it that fails is
    # still told. A part of no bytes at the end of one past the image's end
    # is saved and hashed as the empty part it is.
    # Parts in the first 8 KiB, which a stream gives to the header's read:
    # one before the header block, one over it and one across its end.
    parts = [(100, 3000), (40, 2000), (20, 1000), (300, 10), (300, 0), (4, 1000), (12, 2000),
             (15, 1024), (60, 500)]
    write_image("shared.img", parts[:3] + parts[5:6] + parts[8:], rng)
    with open(os.path.join(SCRATCH, "shared.img"), "r+b") as f:
        block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(parts), 0, bytes(8))
        for start, size in parts:
            block += struct.pack("<IIII", start, size, 0, 0x00646461)
        f.seek(7168)
        f.write(block)
        f.truncate(110 * 512)
    subprocess.run("zstd -q -f shared.img", shell=True, check=True, cwd=SCRATCH)
    for args in (["-s", "-o", "out/x%%"], ["-J", "--sha256", "-o", "out/x%%"],
                 ["-J", "--sha256", "-o", "out/%d.img"]):
        want = run(args, "shared.img", False)
        check(want[2].count(b"past the end") == 1 and
              (len(want[3]) > 1 or want[3]["x%"] == want_part(parts[-1], "shared.img")),
              f"shared, {args}: from the file {want[2]!r} {sorted(want[3])}")
        for source, piped in (("shared.img", True), ("shared.img.zst", False)):
            got = run(args, source, piped)
            if "-J" in args and not piped:
                got = (got[0], got[1].replace(b',"verified":true', b"").replace(
                    b',"verified":false', b""), got[2], got[3])
            check(got == want, f"shared, {source} {args}: {got[2]!r} {sorted(got[3])} "
                  f"{got[1][-400:]!r}")
    # Part 0 on standard output, last in byte order, the others to files:
    # the listings in table order, part 0's bytes after its own.
    write_image("first-last.img", [(300, 3000), (200, 2000), (100, 1000), (40, 500)], rng)
    subprocess.run("zstd -q -f first-last.img", shell=True, check=True, cwd=SCRATCH)
    def saved_beside():
        return [open(os.path.join(SCRATCH, f"{i}-"), "rb").read() for i in (1, 2, 3)]

    for args in (["-s", "-o", "%.0d-"], ["-v", "--sha256", "-s", "-o", "%.0d-"]):
        want = run(args, "first-last.img", False)[:3], saved_beside()
        check(want[0][1].index(b"part 0:") < want[0][1].index(b"part 1:"), f"{args}: {want}")
        for source, piped in (("first-last.img", True), ("first-last.img.zst", False)):
            got = run(args, source, piped)[:3], saved_beside()
            check(got == want, f"part 0 on standard output, {source} {args}: {got[0][1][:300]!r}")
    # Every part on standard output: each listing once, before its bytes.
    want = run(["-s", "-o", "-"], "first-last.img", False)
    check(want[1].count(b"part ") == 4, f"every part on standard output: {want[1][:100]!r}")
    for source, piped in (("first-last.img", True), ("first-last.img.zst", False)):
        got = run(["-s", "-o", "-"], source, piped)
        check(got == want, f"every part on standard output, {source}: {got[1][:300]!r}")
    return f"{done} runs of tables out of byte order from pipes and compressed files"


def want_part(part, name):
    start, size = part
    return open(os.path.join(SCRATCH, name), "rb").read()[start * 512:start * 512 + size]


if __name__ == "__main__":
    finish(main)
