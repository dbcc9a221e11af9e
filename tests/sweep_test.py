#!/usr/bin/env python3
"""sweep_test.py PARTPEEK [SEED]: generated card layouts (whole-card entries
with parts inside, overlaps, nesting, parts in and across the first 8 KiB,
parts of no bytes, past the end, duplicate entries, tables out of byte order)
read from the file and from streams (cat |, .zst, .xz of one block and of
several, .gz) with mixes of options: every stream run gives the file run's
report, messages, files and status, but for the differences that
stream_differences names. And --jobs=1 against --jobs=4, from the file and
a pipe, where destinations are links to one another. Bounded in time
(SWEEP_SECONDS, 60 by default); the seed is printed, and taken back as SEED."""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time

from checks import PARTPEEK, SCRATCH, check, failures, finish

SECONDS = float(os.environ.get("SWEEP_SECONDS", "60"))
SEED = int(sys.argv[2]) if len(sys.argv) > 2 else random.randrange(1 << 32)
KEEP = os.environ.get("SWEEP_KEEP")  # a directory to keep each failing image in


def keep(image, what):
    if KEEP:
        n = len(failures)
        shutil.copy(image, os.path.join(KEEP, f"{n}.img"))
        with open(os.path.join(KEEP, f"{n}.txt"), "w") as f:
            f.write(what + "\n")


def layout(rng):
    """(entries, image length): (start sector, size) each, in table order."""
    length = rng.choice([9000, 30000, 120000, 400000])
    entries = []
    for _ in range(rng.randint(1, 7)):
        kind = rng.random()
        if kind < 0.12:  # the whole card, or a little past it
            e = (0, length + rng.choice([0, 0, 700]))
        elif kind < 0.35:  # in, over or across the first 8 KiB
            e = (rng.randrange(0, 20), rng.randrange(1, 6000))
        elif kind < 0.45 and entries:
            e = rng.choice(entries)
        elif kind < 0.6 and entries:  # inside another
            s, n = rng.choice(entries)
            off = rng.randrange(0, max(1, n // 512))
            e = (s + off, rng.randrange(0, max(1, n - off * 512)) + 1)
        elif kind < 0.67:
            e = (rng.randrange(0, length // 512 + 4), 0)
        else:
            e = (rng.randrange(16, length // 512 + 2), rng.randrange(1, length // 2))
        entries.append(e)
    return entries, length


def write_image(path, entries, length, rng):
    """Random bytes with runs of zeros (holes, from a stream), the header block
    at 7168; a file that ends where the layout says."""
    image = bytearray(rng.randbytes(length))
    for _ in range(rng.randrange(0, 4)):
        at = rng.randrange(0, length)
        end = min(length, at + rng.choice([4096, 20000, 70000]))
        image[at:end] = bytes(end - at)
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(entries), 0, bytes(8))
    for start, size in entries:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    image[7168:8192] = block.ljust(1024, b"\0")
    with open(path, "wb") as f:
        f.write(image[:length])


def compressed(path):
    """The image as each stream that is not a pipe of it gives it."""
    made = {}
    for suffix, command in (("zst", "zstd -q -c"), ("xz", "xz -c"),
                            ("T2.xz", "xz -T2 --block-size=8KiB -c"), ("gz", "gzip -n -c")):
        made[suffix] = f"{path}.{suffix}"
        subprocess.run(f"{command} {path} > {made[suffix]}", shell=True, check=True)
    return made


def run(args, source, piped, links=None, stdout_to=None):
    """Runs in a fresh directory holding out/ (and links where given), with
    standard output to the file stdout_to there where given: the status,
    standard output, standard error, and every file left there."""
    where = os.path.join(SCRATCH, "run")
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(os.path.join(where, "out"))
    if links:
        links(os.path.join(where, "out"))
    out = open(os.path.join(where, stdout_to), "wb") if stdout_to else subprocess.PIPE
    with open(source, "rb") as f:
        r = subprocess.run([PARTPEEK, "--no-progress"] + args + ([] if piped else [source]),
                           input=f.read() if piped else None, stdout=out,
                           stderr=subprocess.PIPE, cwd=where, timeout=60,
                           stdin=None if piped else subprocess.DEVNULL)
    if stdout_to:
        out.close()
    files = {}
    for root, _, names in os.walk(where):
        for n in names:
            p = os.path.join(root, n)
            files[os.path.relpath(p, where)] = open(p, "rb").read() if os.path.exists(p) else None
    return r.returncode, r.stdout, r.stderr, files


def stream_differences(got, want, source, cut):
    """What a run from a stream may differ in from the file's, and nothing
    else: a compressed image's JSON says whether its checks covered each
    part; a part on standard output that the image's end cuts has had the
    bytes before the end sent (cut) after its listing, as a stream gives
    them, where the file's run sent none."""
    status, out, err, files = got
    if source != "pipe":
        out = out.replace(b',"verified":true', b"").replace(b',"verified":false', b"")
    if cut and b"past the end" in want[2]:
        out = out.replace(cut, b"", 1)
    return status, out, err, files


MIXES = [
    ["-q", "-s", "-o", "out"],
    ["-s", "-o", "out/x%%"],
    ["-v", "--sha256", "-o", "out"],
    ["-J", "--sha256", "--identify", "-o", "out"],
    ["--identify", "--sha256"],
    ["-s", "-o", "%.0d-"],
    ["-q", "-p", "{k}", "-o", "-"],
    ["-p", "{k}", "--sha256", "-o", "out/one"],
]


def compare_streams(rng, image, entries, streams):
    """Each mix of two, from the file and every stream."""
    mixes = 0
    data = open(image, "rb").read()
    for mix in rng.sample(MIXES, 2):
        k = rng.randrange(len(entries))
        args = [a.replace("{k}", str(k)) for a in mix]
        on_stdout = k if "-" in args else 0 if "%.0d-" in args else None
        cut = b""
        if on_stdout is not None:
            at, n = entries[on_stdout][0] * 512, entries[on_stdout][1]
            cut = data[at:at + n] if at + n > len(data) else b""
        want = run(args, image, False)
        for name, (source, piped) in streams.items():
            got = stream_differences(run(args, source, piped), want, name, cut)
            if got != want:
                keep(image, f"{args} {name}")
                diff = [n for n in set(got[3]) | set(want[3]) if got[3].get(n) != want[3].get(n)]
                check(False, f"seed {SEED}: {entries} {args} from {name}: status {got[0]} vs "
                      f"{want[0]}, err {got[2]!r} vs {want[2]!r}, files differ: {sorted(diff)}, "
                      f"out same: {got[1] == want[1]}")
        mixes += 1
    return mixes


def link_some(rng, count):
    """A way to make some destinations names of others' files: symlinks
    (relative, through ..), hard links; and symlinks to files yet to be
    made, which are never written through."""
    plan = []
    for _ in range(rng.randint(1, 3)):
        a, b = rng.sample(range(count), 2) if count > 1 else (0, 0)
        plan.append((rng.choice(["sym", "hard", "dotdot", "dangling"]), a, b))

    def make(out):
        for kind, a, b in plan:
            target, name = os.path.join(out, f"{b}.img"), os.path.join(out, f"{a}.img")
            if a == b or os.path.lexists(name):
                continue
            if not os.path.lexists(target) and kind != "dangling":
                open(target, "wb").close()
            if kind == "hard":
                os.link(target, name)
            else:
                os.symlink(f"{b}.img" if kind == "sym" else f"../out/{b}.img", name)
    return make


def compare_jobs(rng, image, entries):
    """--jobs=4 with links among the destinations, from the file and a pipe,
    confined and not, against --jobs=1 from the file; and standard output
    that is the file of another part's name."""
    links = link_some(rng, len(entries))
    for args in (["-q", "-s", "-o", "out"], ["--sha256", "-o", "out"]):
        want = run(["--jobs=1"] + args, image, False, links)
        for extra, piped in (([], False), ([], True), (["--no-sandbox"], False)):
            got = run(["--jobs=4"] + extra + args, image, piped, links)
            if got != want:
                keep(image, f"{args} --jobs=4 {extra} piped={piped}")
            check(got == want, f"seed {SEED}: {entries} {args} --jobs=4 {extra} piped={piped}"
                  f" with links: err {got[2]!r} vs {want[2]!r}, status {got[0]} vs {want[0]}, "
                  f"files same: {got[3] == want[3]}")
    if len(entries) > 1:
        want = run(["-q", "-s", "-o", "%.0d-"], image, False, stdout_to="1-")
        got = run(["-q", "-s", "-o", "%.0d-"], image, True, stdout_to="1-")
        check(got == want, f"seed {SEED}: {entries} standard output is 1-: err {got[2]!r} vs "
              f"{want[2]!r}, files same: {got[3] == want[3]}")


def positioned_input(rng):
    """A standard input that a script has read from is the image from where
    it stands, for the header and the parts alike."""
    entries, length = [(16, 5000), (3, 2000), (30, 9000)], 40000
    image = os.path.join(SCRATCH, "card.img")
    write_image(image, entries, length, rng)
    data = open(image, "rb").read()
    shifted = os.path.join(SCRATCH, "shifted.img")
    with open(shifted, "wb") as f:
        f.write(rng.randbytes(4096) + data)
    want = run(["-s", "-o", "out", "--sha256"], image, False)
    where = os.path.join(SCRATCH, "run")
    shutil.rmtree(where)
    os.makedirs(os.path.join(where, "out"))
    with open(shifted, "rb") as f:
        f.seek(4096)
        r = subprocess.run([PARTPEEK, "--no-progress", "-s", "-o", "out", "--sha256"], stdin=f,
                           capture_output=True, cwd=where, timeout=60)
    got = {f"out/{n}": open(os.path.join(where, "out", n), "rb").read()
           for n in os.listdir(os.path.join(where, "out"))}
    check((r.returncode, r.stdout, r.stderr, got) == want,
          f"standard input read from at 4096: {r.stderr!r} {sorted(got)}")


def interrupted_in_holes():
    """Parts being hashed from holes when an interrupt comes are emptied,
    not left at full length, with every worker."""
    image = os.path.join(SCRATCH, "holes.img")
    with open(image, "wb") as f:
        f.truncate(9 << 30)
        f.seek(7168)
        f.write(b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, 2, 0, bytes(8)) +
                struct.pack("<IIII", 16, (4 << 30) - 1, 0, 0x00646461) +
                struct.pack("<IIII", 16 + (4 << 21), (4 << 30) - 1, 0, 0x00646461))
    where = os.path.join(SCRATCH, "run")
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    p = subprocess.Popen([PARTPEEK, "--jobs=2", "--digest=sha3-512", "-s", "-o", where,
                          image], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(200):  # until both parts are begun
        if len(os.listdir(where)) == 2 and all(
                os.path.getsize(os.path.join(where, n)) for n in os.listdir(where)):
            break
        time.sleep(0.05)
    p.send_signal(signal.SIGTERM)
    _, err = p.communicate(timeout=120)
    sizes = {n: os.path.getsize(os.path.join(where, n)) for n in os.listdir(where)}
    check(p.returncode == -signal.SIGTERM and not any(sizes.values()),
          f"interrupted while hashing holes: status {p.returncode}, {sizes}, {err!r}")
    os.unlink(image)


def main():
    rng = random.Random(SEED)
    positioned_input(rng)
    interrupted_in_holes()
    begun, layouts, mixes = time.monotonic(), 0, 0
    image = os.path.join(SCRATCH, "card.img")
    while time.monotonic() - begun < SECONDS and len(failures) < 5:
        entries, length = layout(rng)
        write_image(image, entries, length, rng)
        streams = {"pipe": (image, True)}
        streams.update({k: (v, False) for k, v in compressed(image).items()})
        mixes += compare_streams(rng, image, entries, streams)
        compare_jobs(rng, image, entries)
        layouts += 1
    check(layouts >= 10, f"only {layouts} layouts in {SECONDS} s")
    return f"seed {SEED}: {layouts} layouts, {mixes} mixes, each from the file and 5 streams"


if __name__ == "__main__":
    finish(main)
