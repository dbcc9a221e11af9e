#!/usr/bin/env python3
"""limits_test.py PARTPEEK: limits a user or a system sets on a run. Memory
that cannot be had (RLIMIT_AS, stepped through the range where the run's
threads, buffers, libraries and kept bytes give out) and a file-size limit
(RLIMIT_FSIZE) end the part in hand, never the run: no abort, no death by
SIGXFSZ, every saved file whole or empty, and the parts after it still
done."""
import hashlib
import os
import random
import resource
import shutil
import struct
import subprocess

from checks import PARTPEEK, SCRATCH, check, finish

# What a run that aborts says on its way out.
DYING = ("terminate called", "double free", "corrupted", "malloc()", "free()", "Aborted")


def build_image(rng):
    sizes = [3000000, 500000]
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(sizes), 0, bytes(8))
    parts, sector = [], 17
    for size in sizes:
        block += struct.pack("<IIII", sector, size, 0, 0x00646461)
        parts.append((sector * 512, rng.randbytes(size)))
        sector += size // 512 + 9
    image = bytearray(parts[-1][0] + sizes[-1])
    image[7168:7168 + len(block)] = block
    for at, data in parts:
        image[at:at + len(data)] = data
    with open(os.path.join(SCRATCH, "card.img"), "wb") as f:
        f.write(image)
    return bytes(image), [data for _, data in parts]


def run(args, limit, value, stdin=None):
    def limited():
        resource.setrlimit(limit, (value, value))
    shutil.rmtree(os.path.join(SCRATCH, "out"), ignore_errors=True)
    os.mkdir(os.path.join(SCRATCH, "out"))
    return subprocess.run([PARTPEEK] + args, input=stdin, capture_output=True, cwd=SCRATCH,
                          preexec_fn=limited)


def saved(i):
    try:
        return open(os.path.join(SCRATCH, "out", f"{i}.img"), "rb").read()
    except FileNotFoundError:
        return None


def sanitized():
    """The sanitizers reserve terabytes of address space: no RLIMIT_AS."""
    linked = subprocess.run(["ldd", PARTPEEK], capture_output=True).stdout
    return b"libasan" in linked or b"libtsan" in linked or \
        b"__asan_init" in subprocess.run(["nm", "-D", PARTPEEK], capture_output=True).stdout


def main():
    image, parts = build_image(random.Random(20))
    digests = [hashlib.sha256(p).hexdigest() for p in parts]

    # A file-size limit below part 0: part 0 fails with its text and is left
    # empty, part 1 is saved and hashed; so from a pipe. Naming from a pipe
    # keeps its bytes in a file of the part's size, which the limit refuses.
    for how, stdin in (("file", None), ("pipe", image)):
        r = run(["--sha256", "-o", "out"] + (["card.img"] if stdin is None else []),
                resource.RLIMIT_FSIZE, 1000000, stdin)
        what = f"fsize, {how}"
        check(r.returncode == 0, f"{what}: status {r.returncode}")
        check(r.stderr == b"File too large\n", f"{what}: {r.stderr!r}")
        check(saved(0) == b"" and saved(1) == parts[1], f"{what}: saved files")
        out = r.stdout.decode()
        check(digests[0] not in out and digests[1] in out, f"{what}: digests {out!r}")
    r = run(["--identify"], resource.RLIMIT_FSIZE, 1000000, image)
    check(r.returncode == 0 and r.stderr == b"File too large\n", f"fsize, naming: {r.stderr!r}")
    check(r.stdout.decode().count("\tholds: ") == 2, f"fsize, naming: {r.stdout!r}")

    if sanitized():
        return "file-size limits (memory limits are not tried under a sanitizer)"
    runs = 0
    for args, stdin in ((["--sha256", "-o", "out", "card.img"], None),
                        (["--sha256", "-o", "out"], image),
                        (["-J", "--identify", "--sha256", "-o", "out"], image),
                        (["--identify", "card.img"], None)):
        for kib in range(8000, 40000, 500):
            r = run(args, resource.RLIMIT_AS, kib * 1024, stdin)
            runs += 1
            what = f"{' '.join(args)}{' from a pipe' if stdin else ''}, {kib} KiB"
            check(r.returncode in (0, 1), f"{what}: status {r.returncode}: {r.stderr[-300:]!r}")
            lines = r.stderr.decode(errors="replace").splitlines()
            check(not any(d in line for line in lines for d in DYING), f"{what}: {lines}")
            for i, part in enumerate(parts):
                got = saved(i)
                check(got in (None, b"", part), f"{what}: part {i} half saved ({len(got or b'')} bytes)")
            if r.returncode == 0 and "-o" in args and not lines:
                check(saved(0) == parts[0] and saved(1) == parts[1], f"{what}: silent loss")
    return f"file-size limits; {runs} runs under memory limits, none aborted or half saved"


if __name__ == "__main__":
    finish(main)
