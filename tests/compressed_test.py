#!/usr/bin/env python3
"""compressed_test.py PARTPEEK: a card image compressed with each tool on the
machine, or put in an archive after a readme, gives what the plain image
gives: the report, the JSON with digests and names, the saved parts, the
messages and the status, from the file, from standard input redirected from
it, and from a pipe. Parts in descending order are all had from a file and,
as from any pipe, not from a pipe. A cut stream gives the library's text for
the parts it cuts; what holds no card image is refused as any other input."""
import hashlib
import json
import lzma
import os
import random
import shutil
import struct
import subprocess
import zlib

from checks import PARTPEEK, SCRATCH, check, finish

MiB = 1 << 20


def path(name):
    return os.path.join(SCRATCH, name)


def write_image(name, parts, rng, length):
    """parts: (start sector, size, what): 'random', 'zeros' or 'hole'."""
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 7, len(parts), 9, bytes(8))
    for start, size, _ in parts:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    with open(path(name), "wb") as f:
        f.truncate(length)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for start, size, what in parts:
            f.seek(start * 512)
            f.write(rng.randbytes(size) if what == "random" else
                    bytes(size) if what == "zeros" else b"")


def compress(image):
    """Each way cards are shipped: (name of the file, how it was made)."""
    made = []
    # xz in blocks, as its threads write it, is decoded on threads too.
    for tool, suffix in (("xz", "xz"), ("xz -T2 --block-size=256000", "blocks.xz"),
                         ("xz --format=lzma", "lzma"), ("gzip -n", "gz"),
                         ("zstd -q", "zst"), ("bzip2", "bz2"), ("lz4 -q", "lz4")):
        out = f"{image}.{suffix}"
        subprocess.run(f"{tool} -c {image} > {out}", shell=True, check=True, cwd=SCRATCH)
        made.append(out)
    with open(path("README.txt"), "w") as f:
        f.write("Flash with care.\n")
    base = image.rsplit(".", 1)[0]
    # The readme first: the image is the first entry that is one.
    subprocess.run(["zip", "-q", f"{base}.zip", "README.txt", image], check=True, cwd=SCRATCH)
    subprocess.run(["tar", "czf", f"{base}.tar.gz", "README.txt", image], check=True, cwd=SCRATCH)
    # The image first, then more: the gzip member is checked at the archive's end.
    with open(path("more.bin"), "wb") as f:
        f.write(random.Random(3).randbytes(3 << 20))
    subprocess.run(["tar", "czf", f"{base}-first.tar.gz", image, "more.bin"], check=True,
                   cwd=SCRATCH)
    subprocess.run(["tar", "cf", f"{base}.tar", "README.txt", image], check=True, cwd=SCRATCH)
    subprocess.run(["bsdtar", "--format", "7zip", "-cf", f"{base}.7z", "README.txt", image],
                   check=True, cwd=SCRATCH)
    return made + [f"{base}.zip", f"{base}.tar.gz", f"{base}-first.tar.gz", f"{base}.tar",
                   f"{base}.7z"]


def run(args, name, how):
    """Runs partpeek on name given as an operand, on standard input
    redirected from it, or through a pipe; returns what it did, saved parts
    included."""
    shutil.rmtree(path("out"), ignore_errors=True)
    os.mkdir(path("out"))
    data = open(path(name), "rb").read()
    if how == "operand":
        r = subprocess.run([PARTPEEK] + args + [name], capture_output=True, cwd=SCRATCH)
    elif how == "stdin":
        with open(path(name), "rb") as f:
            r = subprocess.run([PARTPEEK] + args, stdin=f, capture_output=True, cwd=SCRATCH)
    else:
        r = subprocess.run([PARTPEEK] + args, input=data, capture_output=True, cwd=SCRATCH)
    saved = {n: open(path(f"out/{n}"), "rb").read() for n in sorted(os.listdir(path("out")))}
    return r.returncode, r.stdout, r.stderr, saved


UNCHECKED = (".lzma", ".tar")  # formats with no check of their bytes


def unverified(name, how, args, got):
    """got without what a compressed image adds to the plain one's: the
    "verified" of each part in JSON (true where its bytes were read and the
    format checks them), and the warning of a format that checks nothing,
    in a run that reads parts."""
    status, out, err, saved = got
    reads = any(a in args for a in ("-s", "-o", "--sha256", "--identify"))
    checked = not name.endswith(UNCHECKED)
    if "-J" in args:
        mark = b',"verified":' + (b"true" if reads and checked else b"false")
        check(out.count(mark) == out.count(b'"index":'), f"{name}, {args}: verified {out!r}")
        out = out.replace(mark, b"")
    if reads and not checked:
        label = name if how == "operand" else "standard input"
        warning = f"WARNING: {label} carries no integrity check: its parts cannot be verified\n"
        check(err.count(warning.encode()) == 1, f"{name} as {how}: {err!r}")
        err = err.replace(warning.encode(), b"")
    return status, out, err, saved


def same_as_plain(image, runs):
    """Every compressed form, every way of giving it, each run of runs."""
    for name in compress(image):
        # 7z keeps its index at its end: a pipe cannot give it.
        for how in ("operand", "stdin") + (() if name.endswith(".7z") else ("pipe",)):
            # A plain image through a pipe is the stream to hold a pipe to.
            plain_how = "pipe" if how == "pipe" else "operand"
            for args in runs:
                want = run(args, image, plain_how)
                got = unverified(name, how, args, run(args, name, how))
                what = f"{name} as {how}, {' '.join(args)}"
                check(got[0] == want[0], f"{what}: status {got[0]}, want {want[0]}")
                check(got[1] == want[1], f"{what}: stdout differs: {got[1][:300]!r}")
                check(got[2] == want[2], f"{what}: stderr {got[2]!r}, want {want[2]!r}")
                check(got[3] == want[3], f"{what}: saved parts differ: {sorted(got[3])}")


def flipped_runs(name, parts, plain):
    """Saves and hashes name from a file and a pipe; returns, per run, the
    indexes of the parts it failed. Whatever else, nothing saved or hashed
    differs from the plain image's bytes, and each failed part is one line."""
    failed_runs = []
    # 7z keeps its index at its end: a pipe cannot give it.
    for how in ("operand",) + (() if name.endswith(".7z") else ("pipe",)):
        status, out, err, saved = run(["-J", "--sha256", "-o", "out"], name, how)
        what = f"{name} as {how}"
        # Damage before the header block: not an image, nothing saved.
        if status == 1:
            check(out == b"" and not saved and err.endswith(b"ERROR: Not a phoenix image\n"),
                  f"{what}: status 1 with {err!r}")
            failed_runs.append(None)
            continue
        check(status == 0, f"{what}: status {status} {err[-200:]!r}")
        listed = json.loads(out)["parts"]
        failed = set()
        for (start, size), part in zip(parts, listed):
            i, want = part["index"], plain[start * 512:start * 512 + size]
            got = saved.get(f"{i}.img")
            check(got in (b"", want), f"{what}: part {i} saved wrong")
            check(part.get("sha256") in (None, hashlib.sha256(want).hexdigest()),
                  f"{what}: part {i} hashed wrong")
            if size and (got != want or "sha256" not in part):
                check(got == b"" and "sha256" not in part, f"{what}: part {i} half failed")
                failed.add(i)
        lines = err.decode().splitlines()
        warned = [line for line in lines if line.startswith("WARNING: ")]
        check(len(lines) - len(warned) == len(failed) and len(warned) <= (0 if failed else 1),
              f"{what}: {err!r} for {failed}")
        failed_runs.append(failed)
    return failed_runs


def damage():
    """A byte flipped at offsets through each compressed form, and cuts:
    nothing damaged is saved, hashed or listed as sound. A gzip of two
    members keeps the parts its first, sound member covers."""
    rng = random.Random(21)
    layout = [(16, 200000), (500, 300000), (1200, 100000)]
    write_image("flip.img", [(s, n, "random") for s, n in layout], rng, 1200 * 512 + 100000)
    plain = open(path("flip.img"), "rb").read()
    runs = 0
    for name in compress("flip.img"):
        if name.endswith(".lzma") or name.endswith(".tar"):
            continue  # no checks in the format: their own tools see nothing either
        packed = open(path(name), "rb").read()
        for at in [len(packed) * k // 7 for k in range(1, 7)] + [len(packed) - 5]:
            for cut in (False, True):
                damaged = packed[:at] if cut else \
                    packed[:at] + bytes([packed[at] ^ 0x10]) + packed[at + 1:]
                with open(path("damaged"), "wb") as f:
                    f.write(damaged)
                flipped_runs("damaged", layout, plain)
                runs += 1
    # xz checks each block, and a file's index says where each ends: damage
    # in the second or third block of 256000 bytes keeps part 0, in the
    # first's check (its last byte, its data whole) none; a pipe has no
    # index, and keeps nothing.
    listing = subprocess.run(["xz", "--robot", "-lvv", "flip.img.blocks.xz"], capture_output=True,
                             text=True, check=True, cwd=SCRATCH).stdout
    blocks = [line.split("\t") for line in listing.splitlines() if line.startswith("block\t")]
    packed = open(path("flip.img.blocks.xz"), "rb").read()
    check(len(blocks) == 3, f"{len(blocks)} blocks")
    # Per block: its offset in the file and its size there.
    at = [(int(b[4]), int(b[6])) for b in blocks]
    for where, want in ((at[1][0] + at[1][1] // 2, {1, 2}), (at[2][0] + at[2][1] // 2, {1, 2}),
                        (at[0][0] + at[0][1] - 1, {0, 1, 2})):
        with open(path("damaged"), "wb") as f:
            f.write(packed[:where] + bytes([packed[where] ^ 0x10]) + packed[where + 1:])
        failed = flipped_runs("damaged", layout, plain)
        check(failed == [want, {0, 1, 2}], f"byte {where} damaged: failed {failed}")
    # Two members, the second holding parts 1 and 2: damage there keeps part 0.
    first = subprocess.run(["gzip", "-nc"], input=plain[:500 * 512], capture_output=True).stdout
    second = subprocess.run(["gzip", "-nc"], input=plain[500 * 512:], capture_output=True).stdout
    at = len(first) + len(second) // 2
    with open(path("damaged"), "wb") as f:
        f.write(first + second[:len(second) // 2] + bytes([second[len(second) // 2] ^ 1]) +
                second[len(second) // 2 + 1:])
    for failed in flipped_runs("damaged", layout, plain):
        check(failed == {1, 2}, f"two gzip members, the second damaged: failed {failed}")
    with open(path("members.gz"), "wb") as f:
        f.write(first + second)
    for failed in flipped_runs("members.gz", layout, plain):
        check(failed == set(), f"two sound gzip members: failed {failed}")
    check(runs > 100, f"{runs} damaged inputs")


def gzip_member(data, header_crc=None):
    """A gzip member with a header CRC (FHCRC): the right one, or the
    given one."""
    head = b"\x1f\x8b\x08\x02" + bytes(4) + b"\x00\x03"
    crc = zlib.crc32(head) & 0xffff if header_crc is None else header_crc
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    return head + struct.pack("<H", crc) + body + struct.pack("<II", zlib.crc32(data),
                                                               len(data) & 0xffffffff)


def edit_index(packed, block, uncompressed):
    """The xz file with block's uncompressed size in its index changed (to a
    value of as many bytes) and the index's CRC-32 made right again."""
    backward = (struct.unpack("<I", packed[-8:-4])[0] + 1) * 4
    at = len(packed) - 12 - backward
    index = bytearray(packed[at:at + backward])

    def vli(pos):
        value = shift = 0
        while True:
            value |= (index[pos] & 0x7f) << shift
            shift += 7
            pos += 1
            if not index[pos - 1] & 0x80:
                return value, pos

    count, pos = vli(1)
    for k in range(count):
        _, pos = vli(pos)
        size_at = pos
        _, pos = vli(pos)
        if k == block:
            new, v = bytearray(), uncompressed
            while v >= 0x80:
                new.append(v & 0x7f | 0x80)
                v >>= 7
            new.append(v)
            check(len(new) == pos - size_at, "the edited size takes as many bytes")
            index[size_at:pos] = new
    index[-4:] = struct.pack("<I", zlib.crc32(bytes(index[:-4])))
    return packed[:at] + bytes(index) + packed[at + backward:]


def told():
    """Damage that a format's checks find, wherever it lies, is told, and
    nothing it spoils is kept: gzip header CRCs, an xz index that lies,
    xz stream padding and garbage, a gzip cut in its trailer. Damage past
    every part keeps them, and is told once."""
    rng = random.Random(23)
    layout = [(16, 200000), (500, 300000), (1200, 100000)]
    write_image("told.img", [(s, n, "random") for s, n in layout], rng, 1200 * 512 + 100000)
    plain = open(path("told.img"), "rb").read()
    half = 500 * 512
    tar = subprocess.run(["tar", "cf", "-", "told.img"], capture_output=True, check=True,
                         cwd=SCRATCH).stdout
    xz = subprocess.run(["xz", "-T2", "--block-size=256000", "-c"], input=plain,
                        capture_output=True, check=True).stdout
    one_flip = bytearray(gzip_member(plain, 0x1234))
    one_flip[len(one_flip) // 2] ^= 0x10
    lying = edit_index(xz, 0, 220000)  # block 0 holds 256000 bytes; part 0 ends at 208192
    flipped = bytearray(lying)
    flipped[12 + 12 + 100000] ^= 0x10  # inside part 0, in block 0's stored data
    # (file, what is failed from the file, what is told when nothing is)
    cases = [
        ("bad header CRC", gzip_member(plain, 0x1234), {0, 1, 2}, None),
        ("bad header CRC, data flipped", bytes(one_flip), {0, 1, 2}, None),
        ("second member's header CRC", gzip_member(plain[:half]) +
         gzip_member(plain[half:], 0x1234), {1, 2}, None),
        ("bad header CRC, tar", gzip_member(tar, 0x1234), {0, 1, 2}, None),
        ("gzip cut in its trailer", gzip_member(plain)[:-3], {0, 1, 2}, None),
        ("gzip and garbage", gzip_member(plain) + b"garbage!", set(),
         "WARNING: gzip: trailing garbage ignored"),
        ("xz index edited", lying, {0, 1, 2}, None),
        ("xz index edited, data flipped", bytes(flipped), {0, 1, 2}, None),
        ("xz, bad padding", xz + bytes(3), set(), "WARNING: xz: compressed data is corrupt"),
        ("xz, padding", xz + bytes(8), set(), None),
        ("xz and garbage", xz + b"garbage, and more of it", set(),
         "WARNING: xz: not an xz stream"),
        ("xz, xz", xz + bytes(4) + xz, set(), None),
    ]
    for what, data, want, warning in cases:
        with open(path("told"), "wb") as f:
            f.write(data)
        failed = flipped_runs("told", layout, plain)[0]
        check(failed == want, f"{what}: failed {failed}, want {want}")
        err = run(["-J", "--sha256", "-o", "out"], "told", "operand")[2].decode()
        check(warning is None or err == warning + "\n", f"{what}: {err!r}")
        check(err != "" or data in (xz + bytes(8), xz + bytes(4) + xz), f"{what}: nothing told")
        if not failed:  # every byte checked, every part verified
            doc = json.loads(run(["-J", "--sha256", "-o", "out"], "told", "operand")[1])
            check(all(p.get("verified") for p in doc["parts"]), f"{what}: {doc['parts']}")
        # --check reads it all, and a failed check is said before the table.
        status, _, err, _ = run(["-q", "--check"], "told", "operand")
        failing = want or (warning and "garbage ignored" not in warning)
        check(status == (1 if failing else 0) and (err != b"") == bool(warning or want),
              f"--check, {what}: status {status} {err!r}")


def unchecked():
    """A format that checks nothing claims nothing: a byte flipped in each
    gives parts marked "verified": false and one warning, while the same
    tool's checked form verifies every part."""
    rng = random.Random(24)
    layout = [(16, 200000), (500, 300000)]
    write_image("bare.img", [(s, n, "random") for s, n in layout], rng, 500 * 512 + 300000)
    for tool, checked in (("xz --check=none", False), ("xz", True), ("zstd -q --no-check", False),
                          ("zstd -q", True), ("lz4 -q --no-frame-crc", False), ("lz4 -q", True),
                          ("lz4 -q -l", False), ("xz --format=lzma", False),
                          ("tar cf - --", False), ("bzip2", True)):
        packed = subprocess.run(f"{tool} bare.img" + ("" if tool.startswith("tar") else " -c"),
                                shell=True, capture_output=True, check=True, cwd=SCRATCH).stdout
        if not checked:  # a flip in the part's bytes: nothing finds it
            packed = bytearray(packed)
            packed[len(packed) // 2] ^= 0x10
        with open(path("bare"), "wb") as f:
            f.write(packed)
        status, out, err, _ = run(["-J", "--sha256", "-o", "out"], "bare", "operand")
        verified = [p.get("verified") for p in json.loads(out)["parts"]]
        warning = b"WARNING: bare carries no integrity check: its parts cannot be verified\n"
        check(status == 0 and verified == [checked] * 2 and
              (err == b"" if checked else err.count(warning) == 1),
              f"{tool}: {status} {verified} {err!r}")


def sparse_tar():
    """An image ending in a hole, as tar --sparse and bsdtar store it: the
    decoded image runs to the entry's size, and its last part is had."""
    rng = random.Random(22)
    write_image("sparse.img", [(16, 100000, "random"), (4000, 500000, "hole")], rng, 4 * MiB)
    subprocess.run("tar --sparse -cf sparse-gnu.tar sparse.img && bsdtar -cf sparse-bsd.tar "
                   "sparse.img", shell=True, check=True, cwd=SCRATCH)
    want = run(["-J", "--sha256", "-o", "out"], "sparse.img", "operand")
    for name in ("sparse-gnu.tar", "sparse-bsd.tar"):
        args = ["-J", "--sha256", "-o", "out"]
        check(unverified(name, "operand", args, run(args, name, "operand")) == want,
              f"{name}: not the plain image")


def main():
    rng = random.Random(17)
    # Ascending: a random part, a hole, zeros written out, an empty part.
    write_image("card.img", [(16, 300000, "random"), (1000, 2 * MiB, "hole"),
                             (6000, 70000, "zeros"), (6200, 0, "random"),
                             (6300, 500000, "random")], rng, 6300 * 512 + 500000)
    runs = [["-v"], ["-J", "--sha256", "--identify"], ["-q", "-s", "-o", "out"],
            ["-v", "--sha256", "-o", "out"]]
    same_as_plain("card.img", runs)

    # Descending: from a file every part is had, by decoding again; from a
    # pipe what is behind is not, as from any pipe.
    write_image("desc.img", [(3000, 200000, "random"), (1500, 100000, "random"),
                             (16, 50000, "random")], rng, 3000 * 512 + 200000)
    same_as_plain("desc.img", [["-q", "-s", "-o", "out"], ["-J", "--sha256"]])
    status, _, err, saved = run(["-q", "-s", "-o", "out"], "desc.img.xz", "operand")
    check(status == 0 and err == b"" and len(saved) == 3 and all(saved.values()),
          f"descending parts from a file: {status} {err!r} {[len(v) for v in saved.values()]}")

    # Cut short: a one-block xz checks its bytes only at its end, so every
    # part read from it is failed: one line of the library's text each, in
    # table order, and empty files; the run goes to its usual end.
    xz = open(path("card.img.xz"), "rb").read()
    plain = open(path("card.img"), "rb").read()
    listing = run([], "card.img", "operand")[1]
    parts = {"0.img": (16, 300000), "1.img": (1000, 2 * MiB), "2.img": (6000, 70000),
             "4.img": (6300, 500000)}
    for cut in (len(xz) // 2, len(xz) - 100):
        with open(path("cut.xz"), "wb") as f:
            f.write(xz[:cut])
        status, out, err, saved = run(["-s", "-o", "out"], "cut.xz", "operand")
        what = f"cut at {cut} of {len(xz)}"
        check(status == 0 and out == listing, f"{what}: status {status}")
        check(all(saved[n] == b"" for n in parts) and saved["3.img"] == b"",
              f"{what}: saved {[len(v) for v in saved.values()]}")
        lines = err.decode().splitlines()
        check(len(lines) == len(parts) and len(set(lines)) == 1 and
              not lines[0].startswith("ERROR: "), f"{what}: stderr {err!r}")

    # Cut before its header, it says why, then that it is not an image.
    early = next(n for n in range(200, 0, -1)
                 if len(lzma.LZMADecompressor().decompress(xz[:n])) < 7168 + 16)
    with open(path("early.xz"), "wb") as f:
        f.write(xz[:early])
    status, out, err, _ = run(["-v"], "early.xz", "operand")
    lines = err.decode().splitlines()
    check(status == 1 and out == b"" and len(lines) == 2 and
          lines[1] == "ERROR: Not a phoenix image", f"cut before the header: {err!r}")

    # A 7z archive in a pipe cannot be read: the library says so.
    status, out, err, _ = run(["-v"], "card.7z", "pipe")
    lines = err.decode().splitlines()
    check(status == 1 and out == b"" and len(lines) == 2 and
          lines[1] == "ERROR: Not a phoenix image", f"7z from a pipe: {status} {err!r}")

    # What holds no card image is refused as any other input.
    with open(path("noise"), "wb") as f:
        f.write(rng.randbytes(100000))
    subprocess.run("xz -k noise && zip -q readme.zip README.txt", shell=True, check=True,
                   cwd=SCRATCH)
    for name in ("noise.xz", "readme.zip", "README.txt"):
        for how in ("operand", "pipe"):
            status, out, err, _ = run(["-v"], name, how)
            check((status, out, err) == (1, b"", b"ERROR: Not a phoenix image\n"),
                  f"{name} as {how}: {status} {out[:100]!r} {err!r}")

    # Too few descriptors for the decoder's channel, an encrypted entry: the
    # system's or the library's word before the refusal. (An emulator, which
    # a script runs the tool under, takes descriptors of its own.)
    if open(PARTPEEK, "rb").read(2) != b"#!":
        r = subprocess.run(["prlimit", "--nofile=5", PARTPEEK, "-q", "card.img.xz"],
                           capture_output=True, cwd=SCRATCH)
        check(r.returncode == 1 and
              r.stderr == b"Too many open files\nERROR: Not a phoenix image\n",
              f"five descriptors: {r.stderr!r}")
    subprocess.run(["zip", "-q", "-P", "secret", "locked.zip", "card.img"], check=True, cwd=SCRATCH)
    status, out, err, _ = run(["-v"], "locked.zip", "operand")
    check(status == 1 and err == b"encrypted entry: no password is asked for\n"
          b"ERROR: Not a phoenix image\n", f"encrypted: {err!r}")

    # Never written onto, by any name.
    before = open(path("card.img.xz"), "rb").read()
    status, _, err, _ = run(["-q", "-p", "0", "-o", "card.img.xz"], "card.img.xz", "operand")
    check(err == b"ERROR: Destination is the input image\n" and
          open(path("card.img.xz"), "rb").read() == before, f"onto itself: {err!r}")
    damage()
    told()
    unchecked()
    sparse_tar()
    return ("compressed and archived images give what the plain image gives; damaged ones "
            "keep nothing their checks do not cover")


if __name__ == "__main__":
    finish(main)
