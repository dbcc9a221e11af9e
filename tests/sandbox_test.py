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
print dates in the user's time zone as unconfined ones do. What a run was
given (a log as a descriptor, standard output or error opened to append,
standard input) stays whole and unmoved; its helper cannot be hung through
its pipe nor fooled by a directory renamed or a file replaced under it;
two runs into one directory both keep their parts; a close that fails
empties its part; a symlink to nothing is refused, confined or not."""
import fcntl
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
                    "tioccons=EPERM setown=EPERM",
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


def spawn(args, w, env=None, **kw):
    """Starts partpeek with the shim, its lines going to w."""
    return subprocess.Popen([PARTPEEK] + args, env=dict(os.environ, LD_PRELOAD=SHIM,
                                                       ESCAPE_FD=str(w), **(env or {})),
                            pass_fds=[w] + kw.pop("fds", []), cwd=SCRATCH, **kw)


def read_lines(r):
    lines = b""
    while chunk := os.read(r, 4096):
        lines += chunk
    os.close(r)
    return lines.decode().splitlines()


def fresh(name):
    """An empty directory of SCRATCH's."""
    d = path(name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def shared_descriptors():
    """What a run was given: a log as a descriptor above 2 is closed before
    it reads; standard output and error opened to append keep O_APPEND, on
    the caller's descriptor too, and their first bytes; standard input it
    does not read the image from is not read (nor moved). Without the
    sandbox each attack lands."""
    image = os.path.join(SUB, "card.img")
    cases = [("3>>log", "ab", None, {"ESCAPE_LOG": path("log")},
              "log=none", "log=", b"kept\n"),
             (">>log", "ab", "stdout", {"ESCAPE_APPEND": "1"},
              "append=EPERM seek=EPERM", "append=ok seek=ok", b"kept\n"),
             ("2>>log", "ab", "stderr", {"ESCAPE_APPEND": "2"},
              "append=EPERM seek=EPERM", "append=ok seek=ok", b"kept\n"),
             ("<>input", "r+b", "stdin", {"ESCAPE_STDIN": "1"}, "stdin=0", "stdin=5", b"")]
    for what, mode, where, env, confined_want, free_want, kept in cases:
        for confined in (True, False):
            with open(path("log"), "wb") as f:
                f.write(b"kept\nmore\n")
            r, w = os.pipe()
            with open(path("log"), mode) as log:
                streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL,
                           "stdin": subprocess.DEVNULL}
                if where:
                    streams[where] = log
                p = spawn(([] if confined else ["--no-sandbox"]) + ["-q", "-s", "-o", "out",
                                                                    image],
                          w, env, fds=[] if where else [log.fileno()], **streams)
                p.wait()
                os.close(w)
                flags = fcntl.fcntl(log.fileno(), fcntl.F_GETFL)
                at = log.tell() if where == "stdin" else None
            lines = read_lines(r)
            text = open(path("log"), "rb").read()
            tag = f"{what}, confined={confined}"
            if confined:
                check(lines == [f"exit {confined_want}"], f"{tag}: {lines}")
                check(text.startswith(kept + b"more\n" if kept else b"kept\nmore\n"),
                      f"{tag}: {text!r}")
                check(mode == "r+b" or flags & os.O_APPEND, f"{tag}: O_APPEND cleared")
                check(at in (None, 0), f"{tag}: standard input moved to {at}")
            else:
                check(len(lines) == 1 and lines[0].startswith(f"exit {free_want}") and
                      (where == "stdin" or not text.startswith(b"kept\nmore\n")),
                      f"{tag}: the attack did not land: {lines} {text!r}")


def helper_pipe():
    """The helper's pipe cannot be opened again through /proc, and a copy of
    it kept open does not stop the run's end, nor does a flood of every
    index into it: a flood can keep the run's own empty files, never remove
    anything."""
    out = fresh("flood")
    r, w = os.pipe()
    p = spawn(["-q", "-o", "flood", os.path.join(SUB, "card.img.xz")], w,
              {"ESCAPE_HELPER": "1", "ESCAPE_AT": "thread write"},
              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        check(False, "helper's pipe: the run never ended")
    os.close(w)
    lines = read_lines(r)
    check(len(lines) == 2 and lines[0].startswith("thread write helper=") and
          lines[0].endswith(" reopen=EACCES flood=ok"), f"helper's pipe: {lines}")
    check(p.returncode == 0 and err == b"", f"helper's pipe: {p.returncode} {err!r}")
    names = set(os.listdir(out))
    check(names <= {f"{i}.img" for i in range(62)} and
          all(os.path.getsize(os.path.join(out, n)) == 0 for n in names
              if n not in ("0.img", "1.img", "2.img")), f"helper's pipe: {sorted(names)}")


def wait_for(cond, what, limit=10):
    end = time.time() + limit
    while not cond():
        if time.time() > end:
            check(False, f"{what}: timed out")
            return False
        time.sleep(0.01)
    return True


def under_the_helper():
    """The helper, paused where a hostile run or another user could act:
    its directory renamed between its look at a file and the removal
    (the file then removed where it was made, not under the new directory
    of the same name), and, once the run has closed what it made, the file
    replaced by a new empty one of the same name (whose inode number the
    filesystem may hand back): the user's new files stay."""
    for step, what in (("remove", "directory renamed"), ("check", "file replaced")):
        out = fresh("helped")
        shutil.rmtree(path("helped.moved"), ignore_errors=True)
        r, w = os.pipe()
        go_r, go_w = os.pipe()
        env = {"ESCAPE_PAUSE": step, "ESCAPE_GO": str(go_r)}
        if step == "check":
            env.update(ESCAPE_CLOSE_MADE="1", ESCAPE_AT="thread write")
        p = spawn(["-q", "-o", "helped", os.path.join(SUB, "card.img.xz")], w, env,
                  fds=[go_r], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        os.close(go_r)
        seen = b""
        while b"pause " not in seen and (chunk := os.read(r, 4096)):
            seen += chunk
        name = seen.split(b"pause ", 1)[-1].split(b"\n")[0].decode()
        base = os.path.basename(name)
        if step == "remove":
            os.rename(out, path("helped.moved"))
            os.makedirs(out)
        else:
            os.unlink(os.path.join(out, base))
        open(os.path.join(out, base), "wb").close()
        os.write(go_w, b"g")
        os.close(go_w)
        p.wait()
        read_lines(r)
        check(base != "" and os.path.exists(os.path.join(out, base)),
              f"{what}: the user's new {base or '(no pause)'} was removed")
        if step == "remove":
            check(not os.path.exists(os.path.join(path("helped.moved"), base)),
                  f"{what}: the run's own {base} was kept")


def write_more_parts(plain):
    """card.img's three parts, then five more: another run's image."""
    rng = random.Random(29)
    parts = PARTS + [(3000 + 600 * k, 100000 + k) for k in range(5)]
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 7, len(parts), 9, bytes(8))
    for start, size in parts:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    data = bytearray(plain.ljust(6000 * 512, b"\0"))
    data[7168:7168 + 1024] = block.ljust(1024, b"\0")
    for start, size in parts[3:]:
        data[start * 512:start * 512 + size] = rng.randbytes(size)
    return bytes(data), parts


def holds(pid, name):
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == name
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def two_runs(plain):
    """Two runs into one directory, their timing forced by holding their
    input: A (compressed: it makes all 62 files first) and B (8 parts, 3 to
    7 of them among A's files). Whichever ends first, every part B saves is
    on disk when both have ended."""
    more, parts = write_more_parts(plain)
    xz = open(os.path.join(SUB, "card.img.xz"), "rb").read()
    for order in ("B whole while A waits", "A ends while B waits"):
        out = fresh("both")
        a = subprocess.Popen([PARTPEEK, "-q", "-o", "both"], stdin=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=SCRATCH)
        a.stdin.write(xz[:65536])
        a.stdin.flush()
        wait_for(lambda: os.path.exists(os.path.join(out, "61.img")), f"{order}: A's files")
        b = subprocess.Popen([PARTPEEK, "-q", "-o", "both"], stdin=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=SCRATCH)
        b.stdin.write(more[:16384])
        b.stdin.flush()
        wait_for(lambda: holds(b.pid, os.path.join(out, "7.img")), f"{order}: B's files")
        first, second = (b, a) if order.startswith("B") else (a, b)
        for run, data in ((first, more if first is b else xz), (second, more if second is b
                                                                  else xz)):
            try:
                run.communicate(data[16384 if run is b else 65536:], timeout=30)
            except subprocess.TimeoutExpired:
                run.kill()
                run.communicate()
                check(False, f"{order}: a run waited for the other")
        check((a.returncode, b.returncode) == (0, 0), f"{order}: {a.returncode} {b.returncode}")
        for i, (start, size) in enumerate(parts):
            saved = os.path.join(out, f"{i}.img")
            check(os.path.exists(saved) and open(saved, "rb").read() ==
                  more[start * 512:start * 512 + size], f"{order}: part {i} lost")
        check(sorted(os.listdir(out)) == sorted(f"{i}.img" for i in range(8)),
              f"{order}: left {sorted(os.listdir(out))}")


def failed_close(plain):
    """A destination whose close fails, from a pipe and from a file,
    confined or not: the close's error alone, and the file emptied."""
    image = os.path.join(SUB, "card.img")
    for confined in (True, False):
        for source in ("pipe", "file"):
            out = fresh("closing")
            open(os.path.join(out, "1.img"), "wb").close()
            env = {"ESCAPE_CLOSE_EIO": str(os.stat(os.path.join(out, "1.img")).st_ino)}
            r, w = os.pipe()
            args = ([] if confined else ["--no-sandbox"]) + ["-q", "-o", "closing"]
            p = spawn(args + ([image] if source == "file" else []), w, env,
                      stdin=open(image, "rb") if source == "pipe" else subprocess.DEVNULL,
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            _, err = p.communicate()
            os.close(w)
            read_lines(r)
            saved = [open(os.path.join(out, f"{i}.img"), "rb").read() for i in range(3)]
            whole = [plain[s * 512:s * 512 + n] for s, n in PARTS]
            tag = f"failed close from a {source}, confined={confined}"
            check(p.returncode == 0 and err == b"Input/output error\n", f"{tag}: {err!r}")
            check(saved == [whole[0], b"", whole[2]], f"{tag}: {[len(x) for x in saved]}")


def symlinks(plain):
    """A destination that is a symlink to nothing is refused, confined or
    not, and its target not made; one to a file is followed."""
    image = os.path.join(SUB, "card.img")
    for confined in (True, False):
        out = fresh("links")
        os.symlink("target.bin", os.path.join(out, "dangling"))
        with open(os.path.join(out, "there.bin"), "wb") as f:
            f.write(b"old bytes")
        os.symlink("there.bin", os.path.join(out, "link"))
        flag = [] if confined else ["--no-sandbox"]
        p = subprocess.run([PARTPEEK] + flag + ["-q", "-p", "0", "-o", "links/dangling", image],
                           capture_output=True, cwd=SCRATCH)
        check((p.returncode, p.stderr) == (0, b"No such file or directory\n") and
              not os.path.exists(os.path.join(out, "target.bin")),
              f"dangling, confined={confined}: {p.returncode} {p.stderr!r}")
        p = subprocess.run([PARTPEEK] + flag + ["-q", "-p", "0", "-o", "links/link", image],
                           capture_output=True, cwd=SCRATCH)
        check(p.returncode == 0 and p.stderr == b"" and
              open(os.path.join(out, "there.bin"), "rb").read() ==
              plain[16 * 512:16 * 512 + PARTS[0][1]], f"link, confined={confined}: {p.stderr!r}")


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
        check((got.get("landlock", 0) > 0, got.get("seccomp"), got.get("files")) ==
              (want, want, "opened-early" if want else "anywhere"),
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
    doc = json.loads(p.stdout) if p.returncode == 0 else {"parts": [], "sandbox": {}}
    got = [q.get("sha256") for q in doc["parts"]]
    check(p.returncode == 0 and p.stderr == b"" and
          got == [hashlib.sha256(q).hexdigest() for q in parts], f"nproc=1: {p.stderr!r} {got}")
    check(doc["sandbox"].get("files") == "directories", f"nproc=1: {doc['sandbox']}")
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
    shared_descriptors()
    helper_pipe()
    under_the_helper()
    two_runs(plain)
    failed_close(plain)
    symlinks(plain)
    proc_status()
    modes()
    time_zones()
    process_limit(plain)
    return ("confined runs cannot read, write, create, execute, connect, or touch a terminal, "
            "another process or a descriptor given; unconfined ones can")


if __name__ == "__main__":
    finish(main)
