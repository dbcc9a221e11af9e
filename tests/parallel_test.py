#!/usr/bin/env python3
"""parallel_test.py PARTPEEK: parts worked on at once report what one at a
time reports, byte for byte; --digest gives what the field's own tools give.

- --jobs=1 and --jobs=4 on a table of layouts (out of table order,
  overlapping, parts past the end, a part whose save fails): the same
  status, stdout, stderr and saved files, as JSON and as text.
- each digest of parts of 0, 1, 4095 and 4096 bytes, a dense one and one
  with holes, against md5sum, sha1sum, sha256sum, sha512sum and openssl
  dgst of the saved files, in the order asked, in JSON and in text.
- a name libcrypto does not know: one line, status 1, before the image is
  even opened.
"""
import json
import os
import random
import shutil
import subprocess

from checks import PARTPEEK, SCRATCH, check, finish, write_card

MiB = 1 << 20


def write_image(name, parts, length, rng, holes=()):
    """parts: (start sector, size); every part's bytes random, but the
    sectors listed in holes, left as holes."""
    with open(write_card(name, parts, length), "r+b") as f:
        for start, size in parts:
            if start * 512 + size > length:
                continue
            f.seek(start * 512)
            f.write(rng.randbytes(size))
        for start, size in holes:  # punched back: written as a hole would read
            f.seek(start * 512)
            f.write(bytes(size))
    if holes:
        subprocess.run(["fallocate", "-d", os.path.join(SCRATCH, name)], check=True)


def run(args, name, blocked=False):
    out = os.path.join(SCRATCH, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    if blocked:  # part 3's save fails
        os.mkdir(os.path.join(out, "3.img"))
    r = subprocess.run([PARTPEEK] + args + [name], capture_output=True, cwd=SCRATCH)
    saved = {}
    for n in sorted(os.listdir(out)):
        p = os.path.join(out, n)
        saved[n] = None if os.path.isdir(p) else open(p, "rb").read()
    return r.returncode, r.stdout, r.stderr, saved


def same_at_once(rng):
    layouts = {
        # in table order, sizes mixed so that the largest first is not table order
        "ordered": ([(16, 300000), (800, 3 * MiB), (7000, 1), (7010, 0), (7020, 2 * MiB)],
                    7020 * 512 + 2 * MiB),
        "out of order": ([(9000, MiB), (16, 4 * MiB), (5000, 70000), (20000, 3 * MiB)],
                         20000 * 512 + 3 * MiB),
        "overlapping": ([(16, 2 * MiB), (1000, 2 * MiB), (16, 2 * MiB), (3000, 100000)],
                        1000 * 512 + 3 * MiB),
        "past the end": ([(16, MiB), (2100, 5 * MiB), (4000, 4096), (1 << 20, 512)],
                         2100 * 512 + 3 * MiB),
    }
    runs = [["-J", "--sha256", "--identify", "-s", "-o", "out"],
            ["-v", "--digest=md5,sha256", "--identify", "-s", "-o", "out"],
            ["--sha256", "--identify"], ["--map", "--identify"]]
    compared = 0
    for label, (parts, length) in layouts.items():
        write_image("layout.img", parts, length, rng)
        for args in runs:
            one = run(["--jobs=1"] + args, "layout.img", True)
            many = run(["--jobs=4"] + args, "layout.img", True)
            what = f"{label}, {' '.join(args)}"
            for k, part in enumerate(("status", "stdout", "stderr", "saved files")):
                check(one[k] == many[k], f"{what}: {part} differs:\n{one[k]!r:.400}\n"
                      f"{many[k]!r:.400}")
            compared += 1
            if "-s" in args:  # the failing save is told, once, and fails alone
                check(one[2].count(b"Is a directory") == 1, f"{what}: {one[2]!r}")
                check(sum(v is not None and len(v) > 0 for v in many[3].values()) >= 2,
                      f"{what}: parts saved at once: {sorted(many[3])}")
    return compared


def digests_as_the_field_gives_them(rng):
    sizes = [0, 1, 4095, 4096, 3 * MiB, 4 * MiB]
    parts, sector = [], 16
    for size in sizes:
        parts.append((sector, size))
        sector += (size + 511) // 512 + 8
    hole_part = parts[-1]  # a hole of 1 MiB in the middle, another at its end
    write_image("digests.img", parts, sector * 512, rng,
                holes=[(hole_part[0] + 2048, MiB), (hole_part[0] + 6144, MiB)])
    names = ["md5", "sha1", "sha256", "sha512", "sha3-256", "blake2b512"]
    tools = {"md5": ["md5sum"], "sha1": ["sha1sum"], "sha256": ["sha256sum"],
             "sha512": ["sha512sum"], "sha3-256": ["openssl", "dgst", "-sha3-256", "-r"],
             "blake2b512": ["openssl", "dgst", "-blake2b512", "-r"]}
    status, out, err, _ = run(["-J", "--jobs=2", "--digest=" + ",".join(names), "-s", "-o", "out"],
                              "digests.img")
    check(status == 0 and err == b"", f"digests: status {status}, {err!r}")
    listed = json.loads(out)["parts"]
    for i, part in enumerate(listed):
        saved = os.path.join(SCRATCH, "out", f"{i}.img")
        check(os.path.getsize(saved) == sizes[i], f"part {i}: saved {os.path.getsize(saved)}")
        keys = [k for k in part if k in tools]
        check(keys == names, f"part {i}: keys {keys}, want {names}")
        for name in names:
            want = subprocess.run(tools[name] + [saved], capture_output=True,
                                  check=True).stdout.split()[0].decode()
            check(part.get(name) == want, f"part {i} ({sizes[i]} B), {name}: "
                                          f"{part.get(name)}, want {want}")
    # Text: a line each, in the order asked, --sha256 taking its place.
    status, out, _, _ = run(["--sha256", "--digest=MD5,sha1,sha256", "-p", "4", "-o", "out/"],
                            "digests.img")
    lines = [l for l in out.decode().split("\n") if ": " in l and l.split(":")[0].strip()
             in ("sha256", "md5", "sha1")]
    want = subprocess.run(["sha256sum", os.path.join(SCRATCH, "out", "4.img")],
                          capture_output=True).stdout.split()[0].decode()
    check([l.split(":")[0] for l in lines] == ["\tsha256", "\tmd5", "\tsha1"] and
          lines[0] == f"\tsha256: {want}", f"text lines {lines}")
    return len(listed) * len(names)


def unknown_names():
    for arg, line in (("--digest=sha256,nosuch", b"ERROR: Unknown digest: nosuch\n"),
                      ("--digest=sha256,,md5", b"ERROR: --digest takes a comma-separated list "
                                               b"of digest names\n"),
                      ("--jobs=0", b"ERROR: --jobs takes a number from 1 to 1024\n"),
                      ("--jobs=2x", b"ERROR: --jobs takes a number from 1 to 1024\n")):
        r = subprocess.run([PARTPEEK, arg, "-q", "no such image"], capture_output=True)
        check((r.returncode, r.stdout, r.stderr) == (1, b"", line),
              f"{arg}: {r.returncode} {r.stdout!r} {r.stderr!r}")


def main():
    rng = random.Random(31)
    compared = same_at_once(rng)
    hashed = digests_as_the_field_gives_them(rng)
    unknown_names()
    return (f"{compared} runs the same at --jobs=1 and 4; {hashed} digests as the field's "
            "tools give them")


if __name__ == "__main__":
    finish(main)
