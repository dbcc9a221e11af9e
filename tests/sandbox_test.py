#!/usr/bin/env python3
"""sandbox_test.py PARTPEEK ESCAPE_SHIM DENY_CALLS: once set up, a run cannot
read a file it never named, create or write one (beside its destinations,
below their directory, or the image itself), start a program, open a network
socket, push input into a terminal or change one, touch another process's
limits or make it a signal's owner, or cut a descriptor it was given: the
shim tries each from inside runs that list, name, hash and save, from a
file, a pipe and a compressed file, at their end, in the middle of a part's
save and from the decoder's thread. With --no-sandbox the same attempts
succeed, and the runs give the same report either way. --sandbox=require
stops a run the kernel cannot confine before it writes anything; a run
under a process limit still saves and hashes every part; confined runs
print dates in the user's time zone as unconfined ones do."""
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time

from checks import PARTPEEK, SCRATCH, check, finish

SHIM = os.path.abspath(sys.argv[2])
DENY = os.path.abspath(sys.argv[3])
ROOT = os.geteuid() == 0
ALWAYS = {"confined": "open=EACCES create=EACCES exec=EPERM socket=EPERM tiocsti=EPERM/EPERM",
          "free": "open=ok create=ok exec=ENOENT socket=ok tiocsti=ENOTTY/ENOTTY"}
# Below the destination directory, the image there, another process, a terminal.
# A terminal handed over above standard error is closed before the run reads.
MORE = {"confined": "sub=EACCES old=EACCES input=EACCES prlimit=EPERM tcsets=EBADF "
                    "tioccons=EBADF setown=EPERM",
        "free": "sub=ok old=ok input=ok prlimit=ok tcsets=ok tioccons=" +
                ("ok" if ROOT else "EPERM") + " setown=ok"}
PARTS = [(16, 300000), (1000, 200000), (2000, 400000)]
OUT = os.path.join(SCRATCH, "out")
SUB = os.path.join(OUT, "sub")  # where the image lies, below the destinations


def path(name):
    return os.path.join(SCRATCH, name)


def write_image():
    rng = random.Random(23)
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 7, len(PARTS), 9, bytes(8))
    for start, size in PARTS:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    os.makedirs(SUB)
    image = os.path.join(SUB, "card.img")
    with open(image, "wb") as f:
        f.truncate(2000 * 512 + 400000)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for start, size in PARTS:
            f.seek(start * 512)
            f.write(rng.randbytes(size))
    subprocess.run(["xz", "-k", image], check=True)
    return open(image, "rb").read()


def clean_out():
    for name in os.listdir(OUT):
        if name != "sub":
            os.unlink(os.path.join(OUT, name))
    for name in ("beside", os.path.join("out", "sub", "new")):
        if os.path.exists(path(name)):
            os.unlink(path(name))
    with open(os.path.join(SUB, "old"), "wb") as f:
        f.write(b"old")


def run(args, source, at=None, confined=True, more=False, stdout=None):
    """Runs partpeek with the shim; returns status, stdout, stderr, the
    shim's lines and the saved parts."""
    clean_out()
    r, w = os.pipe()
    env = dict(os.environ, LD_PRELOAD=SHIM, ESCAPE_FD=str(w), ESCAPE_BESIDE=path("beside"))
    fds = [w]
    if at:
        env["ESCAPE_AT"] = at
    image = os.path.join(SUB, "card.img.xz" if source == "xz" else "card.img")
    if more:
        master, slave = os.openpty()
        fds.append(slave)
        env.update(ESCAPE_SUBDIR=SUB, ESCAPE_INPUT=image, ESCAPE_PID=str(os.getpid()),
                   ESCAPE_PTY=str(slave))
    if stdout is not None:
        env["ESCAPE_TRUNCATE"] = "1"
    cmd = [PARTPEEK] + ([] if confined else ["--no-sandbox"]) + args
    data = None
    if source == "pipe":
        data = open(image, "rb").read()
    else:
        cmd.append(image)
    p = subprocess.run(cmd, input=data, stdout=stdout or subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, pass_fds=fds, cwd=SCRATCH)
    os.close(w)
    if more:
        os.close(slave)
        os.close(master)  # hangs the terminal up: it is no console then
    lines = b""
    while chunk := os.read(r, 4096):
        lines += chunk
    os.close(r)
    saved = {n: open(os.path.join(OUT, n), "rb").read() for n in sorted(os.listdir(OUT))
             if n != "sub"}
    return p.returncode, p.stdout, p.stderr, lines.decode().splitlines(), saved


def every_run(plain):
    """Each kind of run from each source: confined at its end, free without
    the sandbox, and the same report either way. Nothing below the
    destination directory, nor the image there, is written."""
    for source in ("file", "pipe", "xz"):
        for args in (["-v"], ["-v", "--identify"], ["--sha256"], ["-s", "-o", "out"]):
            what = f"{' '.join(args)} from {source}"
            status, out, err, lines, saved = run(args, source, more=True)
            check(lines == [f"exit {ALWAYS['confined']} {MORE['confined']}"],
                  f"{what}: {lines}")
            check(status == 0 and err == b"", f"{what}: status {status} {err!r}")
            check(open(os.path.join(SUB, "old"), "rb").read() == b"old" and
                  not os.path.exists(os.path.join(SUB, "new")), f"{what}: below out")
            free = run(args, source, confined=False, more=True)
            check(free[3] == [f"exit {ALWAYS['free']} {MORE['free']}"],
                  f"{what}, --no-sandbox: {free[3]}")
            check((free[0], free[1], free[2]) == (status, out, err),
                  f"{what}: the report differs without the sandbox")
            if "-s" in args:
                check(saved == {f"{i}.img": plain[s * 512:s * 512 + n]
                                for i, (s, n) in enumerate(PARTS)}, f"{what}: saved parts")


def refused(err):
    """The calls a run told were refused; a socket asked for through
    socketcall (i386, s390x) counts as socket."""
    return sorted(line.replace(" socketcall ", " socket ") for line in err.decode().splitlines())


def in_the_middle(plain):
    """Attempts in the middle of part 0's save fail, are told, and fail the
    part; from the decoder's thread they fail and are told."""
    status, _, err, lines, saved = run(["--jobs=1", "-q", "-s", "-o", "out"], "file",
                                       at="copy_file_range")
    check(lines[:1] == ["copy_file_range " + ALWAYS["confined"]], f"mid-save: {lines}")
    check(refused(err) == ["ERROR: System call execve refused by the sandbox",
                           "ERROR: System call ioctl refused by the sandbox",
                           "ERROR: System call socket refused by the sandbox"],
          f"mid-save: {err!r}")
    check(status == 0 and saved["0.img"] == b"" and
          saved["1.img"] == plain[1000 * 512:1000 * 512 + 200000], "mid-save: saved parts")
    free = run(["--jobs=1", "-q", "-s", "-o", "out"], "file", at="copy_file_range",
               confined=False)
    check(free[3][:1] == ["copy_file_range " + ALWAYS["free"]] and free[2] == b"" and
          free[4]["0.img"] == plain[16 * 512:16 * 512 + 300000], f"mid-save, free: {free[3]}")
    # Parts saved at once: the part whose worker made the calls fails, alone.
    status, _, err, lines, saved = run(["--jobs=2", "-q", "-s", "-o", "out"], "file",
                                       at="copy_file_range")
    whole = {f"{i}.img": plain[start * 512:start * 512 + size]
             for i, (start, size) in enumerate(PARTS)}
    failed = [n for n in whole if saved[n] == b""]
    check(status == 0 and len(failed) == 1 and
          all(saved[n] == whole[n] for n in whole if n not in failed),
          f"mid-save at once: {status} {[len(saved[n]) for n in whole]}")

    status, _, err, lines, saved = run(["-q", "-s", "-o", "out"], "xz", at="thread write")
    check(lines[:1] == ["thread write " + ALWAYS["confined"]], f"decoder thread: {lines}")
    check("ERROR: System call socket refused by the sandbox" in refused(err), f"decoder: {err!r}")


def given_descriptors():
    """A log given as standard output, opened to append, cannot be cut, nor
    standard output where no part goes to it."""
    for confined, want in ((True, "EPERM"), (False, "ok")):
        log = path("log")
        with open(log, "wb") as f:
            f.write(b"kept\n")
        with open(log, "ab") as f:
            _, _, err, lines, _ = run(["-q", "-s", "-o", "out"], "file", confined=confined,
                                      stdout=f)
        check(lines == [f"exit {ALWAYS['confined' if confined else 'free']} truncate={want}"],
              f"log, confined={confined}: {lines} {err!r}")
        check(open(log, "rb").read() == b"kept\n", f"log, confined={confined}: cut")


def proc_status():
    """During a run, the kernel says it is filtered and can gain nothing."""
    data = open(os.path.join(SUB, "card.img"), "rb").read()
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


def modes():
    """--sandbox=require on a kernel without Landlock or seccomp: one line,
    status 1, nothing written; auto there runs as far as it can, and says so
    in the JSON report; off is --no-sandbox."""
    image = os.path.join(SUB, "card.img")
    for missing, line in (("landlock", "the kernel offers no Landlock"),
                          ("seccomp", "the kernel offers no seccomp filter")):
        clean_out()
        p = subprocess.run([DENY, missing, PARTPEEK, "--sandbox=require", "-J", "-o", "out",
                            image], capture_output=True, cwd=SCRATCH)
        check((p.returncode, p.stdout, os.listdir(OUT)) == (1, b"", ["sub"]) and
              p.stderr.decode() == f"ERROR: The run cannot be confined as required: {line}\n",
              f"require without {missing}: {p.returncode} {p.stderr!r} {os.listdir(OUT)}")
        p = subprocess.run([DENY, missing, PARTPEEK, "-J", "-o", "out", image],
                           capture_output=True, cwd=SCRATCH)
        got = json.loads(p.stdout)["sandbox"] if p.returncode == 0 else None
        want = ({"landlock": 0, "seccomp": True, "files": "anywhere"} if missing == "landlock"
                else None)
        check(p.returncode == 0 and p.stderr == b"" and len(os.listdir(OUT)) == 4 and
              (want is None or got == want) and (want is not None or got["seccomp"] is False),
              f"auto without {missing}: {p.returncode} {got} {p.stderr!r}")
    for args, want in ((["--sandbox=off"], False), (["--no-sandbox"], False),
                       (["--sandbox=auto"], True), (["--sandbox=require"], True), ([], True)):
        p = subprocess.run([PARTPEEK, "-J"] + args + [image], capture_output=True)
        got = json.loads(p.stdout)["sandbox"] if p.returncode == 0 else {}
        check((got.get("landlock", 0) > 0, got.get("seccomp")) == (want, want),
              f"{args}: {p.returncode} {got} {p.stderr!r}")
    p = subprocess.run([PARTPEEK, "--sandbox=maybe", image], capture_output=True)
    check((p.returncode, p.stdout, p.stderr) ==
          (1, b"", b"ERROR: --sandbox takes auto, require or off\n"), f"bad mode: {p.stderr!r}")


def write_hfs_image():
    """A card whose one part is an HFS+ volume header, whose creation date
    libmagic prints in local time."""
    volume = bytearray(64 << 10)
    header = b"H+" + struct.pack(">HI4sIIIII", 4, 0x100, b"10.0", 0, 3800000000, 3800000100,
                                 0, 3800000200)
    volume[1024:1024 + len(header)] = header
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, 1, 0, bytes(8))
    block += struct.pack("<IIII", 16, len(volume), 0, 0x00646461)
    image = bytearray(8192) + volume
    image[7168:7168 + len(block)] = block
    with open(path("hfs.img"), "wb") as f:
        f.write(image)


def time_zones():
    """The same bytes confined and not, whatever the time zone, and the
    zone is the user's."""
    write_hfs_image()
    seen = set()
    for tz in ("Asia/Tokyo", "UTC", "America/New_York"):
        outs = [subprocess.run([PARTPEEK, "-J", "--identify"] + extra + [path("hfs.img")],
                               capture_output=True, env=dict(os.environ, TZ=tz, LANG="C.UTF-8",
                                                             LC_ALL="C.UTF-8"))
                for extra in ([], ["--no-sandbox"])]
        texts = [json.loads(o.stdout)["parts"][0]["content"].get("description", "")
                 for o in outs]
        check(texts[0] == texts[1] and "created: " in texts[0], f"TZ={tz}: {texts}")
        seen.add(texts[0])
    check(len(seen) == 3, f"the time zone is not followed: {seen}")


def process_limit(plain):
    """With no second process or thread to be had, every part of a
    compressed image is still saved and hashed."""
    os.chmod(SCRATCH, 0o755)
    os.chmod(OUT, 0o777)
    clean_out()
    image = os.path.join(SUB, "card.img.xz")
    # Another user may not reach the build tree (a clone made by mktemp -d).
    tool = os.path.join(SCRATCH, "partpeek")
    shutil.copy(PARTPEEK, tool)
    cmd = ["prlimit", "--nproc=1", tool, "-J", "--sha256", "-o", "out", image]
    if ROOT:  # root is not held by the limit
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    p = subprocess.run(cmd, capture_output=True, cwd=SCRATCH)
    parts = [plain[s * 512:s * 512 + n] for s, n in PARTS]
    got = [q.get("sha256") for q in json.loads(p.stdout)["parts"]] if p.returncode == 0 else []
    check(p.returncode == 0 and p.stderr == b"" and
          got == [hashlib.sha256(q).hexdigest() for q in parts], f"nproc=1: {p.stderr!r} {got}")
    for i, q in enumerate(parts):
        saved = os.path.join(OUT, f"{i}.img")
        check(os.path.exists(saved) and open(saved, "rb").read() == q, f"nproc=1: part {i}")
    check(sorted(os.listdir(OUT)) == ["0.img", "1.img", "2.img", "sub"],
          f"nproc=1: {os.listdir(OUT)}")


def main():
    plain = write_image()
    every_run(plain)
    in_the_middle(plain)
    given_descriptors()
    proc_status()
    modes()
    time_zones()
    process_limit(plain)
    return ("confined runs cannot read, write, create, execute, connect, or touch a terminal, "
            "another process or a descriptor given; unconfined ones can")


if __name__ == "__main__":
    finish(main)
