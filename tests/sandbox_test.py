#!/usr/bin/env python3
"""sandbox_test.py PARTPEEK ESCAPE_SHIM: once set up, a run cannot read a
file it never named, create one where it saves nothing, start a program or
open a network socket or push input into a terminal: the shim tries each from inside runs that list, name,
hash and save, from a file, a pipe and a compressed file, at their end, in
the middle of a part's save and from the decoder's thread. With --no-sandbox
the same attempts succeed, and the runs give the same report either way."""
import os
import random
import struct
import subprocess
import sys
import time

from checks import PARTPEEK, SCRATCH, check, finish

SHIM = os.path.abspath(sys.argv[2])
CONFINED = "open=EACCES create=EACCES exec=EPERM socket=EPERM tiocsti=EPERM/EPERM"
FREE = "open=ok create=ok exec=ENOENT socket=ok tiocsti=ENOTTY/ENOTTY"
PARTS = [(16, 300000), (1000, 200000), (2000, 400000)]


def path(name):
    return os.path.join(SCRATCH, name)


def write_image():
    rng = random.Random(23)
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 7, len(PARTS), 9, bytes(8))
    for start, size in PARTS:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    with open(path("card.img"), "wb") as f:
        f.truncate(2000 * 512 + 400000)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for start, size in PARTS:
            f.seek(start * 512)
            f.write(rng.randbytes(size))
    subprocess.run(["xz", "-k", path("card.img")], check=True)


def run(args, source, at=None, confined=True):
    """Runs partpeek with the shim; returns status, stdout, stderr, the
    shim's lines and the saved parts."""
    for name in ("beside",):
        if os.path.exists(path(name)):
            os.unlink(path(name))
    out = path("out")
    if os.path.isdir(out):
        for name in os.listdir(out):
            os.unlink(os.path.join(out, name))
    else:
        os.mkdir(out)
    r, w = os.pipe()
    env = dict(os.environ, LD_PRELOAD=SHIM, ESCAPE_FD=str(w), ESCAPE_BESIDE=path("beside"))
    if at:
        env["ESCAPE_AT"] = at
    cmd = [PARTPEEK] + ([] if confined else ["--no-sandbox"]) + args
    image = "card.img.xz" if source == "xz" else "card.img"
    data = None
    if source == "pipe":
        data = open(path(image), "rb").read()
    else:
        cmd.append(image)
    p = subprocess.run(cmd, input=data, capture_output=True, env=env, pass_fds=(w,),
                       cwd=SCRATCH)
    os.close(w)
    lines = b""
    while chunk := os.read(r, 4096):
        lines += chunk
    os.close(r)
    saved = {n: open(os.path.join(out, n), "rb").read() for n in sorted(os.listdir(out))}
    return p.returncode, p.stdout, p.stderr, lines.decode().splitlines(), saved


def every_run():
    """Each kind of run from each source: confined at its end, free without
    the sandbox, and the same report either way."""
    plain = open(path("card.img"), "rb").read()
    for source in ("file", "pipe", "xz"):
        for args in (["-v"], ["-v", "--identify"], ["--sha256"], ["-s", "-o", "out"]):
            what = f"{' '.join(args)} from {source}"
            status, out, err, lines, saved = run(args, source)
            check(lines == ["exit " + CONFINED], f"{what}: {lines}")
            check(status == 0 and err == b"", f"{what}: status {status} {err!r}")
            free = run(args, source, confined=False)
            check(free[3] == ["exit " + FREE], f"{what}, --no-sandbox: {free[3]}")
            check((free[0], free[1], free[2]) == (status, out, err),
                  f"{what}: the report differs without the sandbox")
            if "-s" in args:
                check(saved == {f"{i}.img": plain[s * 512:s * 512 + n]
                                for i, (s, n) in enumerate(PARTS)}, f"{what}: saved parts")


def in_the_middle():
    """Attempts in the middle of part 0's save fail, are told, and fail the
    part; from the decoder's thread they fail and are told."""
    plain = open(path("card.img"), "rb").read()
    status, _, err, lines, saved = run(["-q", "-s", "-o", "out"], "file", at="copy_file_range")
    check(lines[:1] == ["copy_file_range " + CONFINED], f"mid-save: {lines}")
    check(sorted(err.decode().splitlines()) == ["ERROR: System call execve refused by the sandbox",
                                                "ERROR: System call ioctl refused by the sandbox",
                                                "ERROR: System call socket refused by the sandbox"],
          f"mid-save: {err!r}")
    check(status == 0 and saved["0.img"] == b"" and
          saved["1.img"] == plain[1000 * 512:1000 * 512 + 200000], "mid-save: saved parts")
    free = run(["-q", "-s", "-o", "out"], "file", at="copy_file_range", confined=False)
    check(free[3][:1] == ["copy_file_range " + FREE] and free[2] == b"" and
          free[4]["0.img"] == plain[16 * 512:16 * 512 + 300000], f"mid-save, free: {free[3]}")

    status, _, err, lines, saved = run(["-q", "-s", "-o", "out"], "xz", at="thread write")
    check(lines[:1] == ["thread write " + CONFINED], f"decoder thread: {lines}")
    check(b"ERROR: System call socket refused by the sandbox\n" in err, f"decoder: {err!r}")


def proc_status():
    """During a run, the kernel says it is filtered and can gain nothing."""
    data = open(path("card.img"), "rb").read()
    for confined, want in ((True, ("2", "1")), (False, ("0", "0"))):
        cmd = [PARTPEEK] + ([] if confined else ["--no-sandbox"]) + ["-q", "-s", "-o", "out"]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, cwd=SCRATCH)
        p.stdin.write(data[:64 << 10])
        p.stdin.flush()
        time.sleep(0.3)  # the header is read; the walk waits for the rest
        fields = dict(line.split(":\t", 1) for line in
                      open(f"/proc/{p.pid}/status").read().splitlines() if ":\t" in line)
        p.stdin.write(data[64 << 10:])
        p.stdin.close()
        p.wait()
        check((fields.get("Seccomp"), fields.get("NoNewPrivs")) == want,
              f"confined={confined}: Seccomp {fields.get('Seccomp')}, "
              f"NoNewPrivs {fields.get('NoNewPrivs')}")


def main():
    write_image()
    every_run()
    in_the_middle()
    proc_status()
    return "confined runs cannot read, create, execute or connect; unconfined ones can"


if __name__ == "__main__":
    finish(main)
