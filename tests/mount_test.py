#!/usr/bin/env python3
"""mount_test.py PARTPEEK ESCAPE_SHIM SANDBOX: --mount shows each selected part as a
file that reads as the image's bytes: a plain image (holes, an empty part, a
part past the end, an ext4 file system that e2fsck and debugfs read through
the mount), 2,000 reads at random from four threads, and the image shipped
as xz (in blocks and in one), gzip, zstd (in frames and in one), zip and
tar.xz. A flipped byte in an xz block, a zstd frame or a gzip member is EIO
there and nothing else is; a reader
confined in the mount's own threads cannot escape. The report is the
listing's; the mount goes, and its process, at fusermount3 -u and at each
interrupt; a mount that cannot be made says why in one line, status 1.
Skipped where FUSE cannot be had (qemu-user, no /dev/fuse). SANDBOX is 0
for a build without the sandbox (the sanitizers'): runs are then not
confined, and the shim, which such a runtime refuses, is not used."""
import contextlib
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from checks import PARTPEEK, SCRATCH, check, finish

SHIM = os.path.abspath(sys.argv[2])
SANDBOX = sys.argv[3] == "1"
MiB = 1 << 20
LIMIT = 60  # seconds any mount may live: a hung file system is killed, not waited for


def path(name):
    return os.path.join(SCRATCH, name)


def skip_reason():
    with open(PARTPEEK, "rb") as f:
        if f.read(2) == b"#!":
            return "the tool runs under an emulator, which has no FUSE"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not shutil.which("fusermount3"):
        return "no fusermount3 (Debian: fuse3)"
    return None


def mounted(d):
    real = os.path.realpath(d)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == real for line in f)


def processes_naming(d):
    """The processes whose command line names d: the run and fusermount3."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if d.encode() in args and int(pid) != os.getpid():
            found.append(int(pid))
    return found


def wait_for(cond, secs=10):
    end = time.monotonic() + secs
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def end_mount(d, p):
    """Takes down whatever is left of a mount: its run, killed by its id,
    which aborts any read it hangs, then the mount itself."""
    if p and p.poll() is None:
        p.kill()
    for pid in processes_naming(d):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    if mounted(d):
        subprocess.run(["fusermount3", "-uz", d], timeout=10, stderr=subprocess.DEVNULL)
    if p:
        p.wait(timeout=10)


@contextlib.contextmanager
def mount(image, args=(), foreground=True, env=None):
    """Mounts image on a new directory; yields it, the foreground run (None
    detached) and the detached command's result. Always taken down."""
    d = tempfile.mkdtemp(dir=SCRATCH)
    p = done = None
    watchdog = threading.Timer(LIMIT, lambda: end_mount(d, p))
    watchdog.start()
    try:
        cmd = [PARTPEEK] + list(args) + ["--mount", d, image]
        if foreground:
            p = subprocess.Popen(cmd[:1] + ["--foreground"] + cmd[1:], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, pass_fds=env and
                                 [int(env["ESCAPE_FD"])] or ())
            wait_for(lambda: mounted(d) or p.poll() is not None)
        else:
            done = subprocess.run(cmd, capture_output=True, timeout=LIMIT, env=env)
        yield d, p, done
    finally:
        watchdog.cancel()
        end_mount(d, p)


def scratch_used(pid):
    """Bytes in the unnamed files the run holds, where a decoded stream is
    kept as far as reads ask."""
    used = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        link = os.readlink(f"/proc/{pid}/fd/{fd}")
        if link.endswith("(deleted)"):
            used += os.stat(f"/proc/{pid}/fd/{fd}").st_size
    return used


def read_file(name):
    try:
        with open(name, "rb") as f:
            return f.read()
    except OSError as e:
        return e.errno


def pread(name, off, n):
    fd = os.open(name, os.O_RDONLY)
    try:
        return os.pread(fd, n, off)
    except OSError as e:
        return e.errno
    finally:
        os.close(fd)


def write_image():
    """A card whose parts are random bytes over five 1 MiB blocks, an ext4
    file system, a hole with data inside, an empty part and one that runs
    1 MiB past the image's end. Returns the path, its bytes and the parts."""
    rng = random.Random(39)
    src = path("tree")
    os.makedirs(src)
    with open(os.path.join(src, "file"), "wb") as f:
        f.write(rng.randbytes(300000))
    subprocess.run(["mkfs.ext4", "-q", "-F", "-d", src, path("fs"), "4M"], check=True,
                   env=dict(os.environ, E2FSPROGS_FAKE_TIME="1"))
    fs = open(path("fs"), "rb").read()
    parts = [(16, 4 * MiB + 123, rng.randbytes(4 * MiB + 123)), (10000, len(fs), fs),
             (20000, 2 * MiB, None), (30000, 0, b""), (31000, 2 * MiB, rng.randbytes(MiB))]
    length = 31000 * 512 + MiB
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 7, len(parts), 9, bytes(8))
    for start, size, _ in parts:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    with open(path("card.img"), "wb") as f:
        f.truncate(length)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for start, size, data in parts:
            f.seek(start * 512)
            f.write(data if data is not None else b"")
        f.seek(20000 * 512 + MiB)
        f.write(rng.randbytes(65536))  # the hole part's one piece of data
    return path("card.img"), open(path("card.img"), "rb").read(), parts


def expected(image, start, size):
    return image[start * 512:min(start * 512 + size, len(image))]


def plain(card, image, parts):
    """Every part read whole equals -s's file, and the image's bytes; the
    report is the listing's; 2,000 reads at random from four threads; e2fsck
    and debugfs read the ext4 part through the mount."""
    out = path("saved")
    os.makedirs(out)
    subprocess.run([PARTPEEK, "-q", "-o", out, card], capture_output=True)
    listing = subprocess.run([PARTPEEK, card], capture_output=True).stdout
    confined = ["--sandbox=require"] if SANDBOX else []
    with mount(card, confined, foreground=False) as (d, _, done):
        check(done.returncode == 0 and done.stdout == listing and done.stderr == b"",
              f"a detached mount lists as a listing does: {done}")
        check(sorted(os.listdir(d)) == [f"{i}.img" for i in range(len(parts))],
              f"one file per part: {os.listdir(d)}")
        for i, (start, size, _) in enumerate(parts):
            got = read_file(os.path.join(d, f"{i}.img"))
            check(got == expected(image, start, size), f"part {i} reads as the image's bytes")
            if start * 512 + size <= len(image):  # -s saves no part past the end
                check(got == open(os.path.join(out, f"{i}.img"), "rb").read(),
                      f"part {i} reads as -s saves it")
            check(os.stat(os.path.join(d, f"{i}.img")).st_size == len(got),
                  f"part {i} is as long as the bytes there are")
        hole = os.path.join(d, "2.img")
        fd = os.open(hole, os.O_RDONLY)
        try:
            check((os.lseek(fd, 0, os.SEEK_DATA), os.lseek(fd, MiB, os.SEEK_HOLE)) ==
                  (MiB, MiB + 65536), "a hole in the image is a hole in the part")
        finally:
            os.close(fd)
        random_reads(d, image, parts)
        ext4 = os.path.join(d, "1.img")
        fsck = subprocess.run(["e2fsck", "-fn", ext4], capture_output=True, timeout=LIMIT)
        check(fsck.returncode == 0, f"e2fsck -fn through the mount: {fsck.stdout[-300:]}")
        cat = subprocess.run(["debugfs", "-R", "cat /file", ext4], capture_output=True,
                             timeout=LIMIT)
        check(cat.stdout == open(path("tree/file"), "rb").read(),
              "debugfs reads the file through the mount")
    with mount(card, ["-J", "-p", "1", "-o", "fs.ext4"]) as (d, p, _):
        check(os.listdir(d) == ["fs.ext4"], f"-p and -o choose and name: {os.listdir(d)}")
    json_listing = subprocess.run([PARTPEEK, "-J", "-p", "1", "-o", path("fs.saved"), card],
                                  capture_output=True).stdout
    check(p.stdout.read() == json_listing, "-J reports as a listing does")
    return "a plain image"


def random_reads(d, image, parts, count=2000):
    rng = random.Random(7)
    reads = []
    for _ in range(count):
        i = rng.randrange(len(parts))
        start, size, _ = parts[i]
        off = rng.randrange(max(size, 1) + 4096)
        reads.append((i, off, rng.randrange(1, 300000)))
    wrong = []

    def work(k):
        for i, off, n in reads[k::4]:
            start, size, _ = parts[i]
            want = expected(image, start, size)[off:off + n]
            if pread(os.path.join(d, f"{i}.img"), off, n) != want:
                wrong.append((i, off, n))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not wrong, f"{count} reads from four threads at once: {len(wrong)} wrong {wrong[:3]}")


def compressed(card, image, parts):
    """Each way a card is shipped, mounted: every part reads whole as the
    image's bytes, and the confined run is refused no call."""
    made = {"blocks.xz": f"xz -T2 --block-size={MiB} -c card.img > card.blocks.xz",
            "xz": "xz -c card.img > card.xz", "gz": "gzip -n -c card.img > card.gz",
            "zst": "zstd -q -c card.img > card.zst", "zip": "zip -q card.zip card.img",
            "tar.xz": "tar cJf card.tar.xz card.img",
            "stored.zip": "zip -q -0 card.stored.zip card.img", "tar": "tar cf card.tar card.img"}
    for suffix, how in made.items():
        subprocess.run(how, shell=True, check=True, cwd=SCRATCH)
        with mount(path(f"card.{suffix}")) as (d, p, _):
            for i, (start, size, _) in enumerate(parts):
                got = read_file(os.path.join(d, f"{i}.img"))
                check(got == expected(image, start, size),
                      f"{suffix}: part {i} reads as the image's bytes")
            if suffix in ("stored.zip", "tar", "blocks.xz"):
                check(scratch_used(p.pid) == 0, f"{suffix}: read where it lies, nothing kept")
            if suffix in ("gz", "zip"):  # checkpoints' windows, not what it decodes
                check(0 < scratch_used(p.pid) < len(image) // 16,
                      f"{suffix}: read by checkpoints")
            # A call the confined run was refused would be told at its end.
            subprocess.run(["fusermount3", "-u", d], timeout=10)
            check((p.wait(timeout=10), p.stderr.read()) == (0, b""),
                  f"{suffix}: unmounted, the run ends with nothing to tell")
    # zstd of several frames, a skippable one among them, is read frame by
    # frame, nothing kept; one frame, or a frame whose header gives no
    # size, is decoded forward into scratch.
    write_frames(image, "card.frames.zst")
    write_frames(image, "card.unsized.zst", unsized=(5,))
    for name, by_frames in (("card.frames.zst", True), ("card.zst", False),
                            ("card.unsized.zst", False)):
        with mount(path(name)) as (d, p, _):
            for i, (start, size, _) in enumerate(parts):
                check(read_file(os.path.join(d, f"{i}.img")) == expected(image, start, size),
                      f"{name}: part {i} reads as the image's bytes")
            check((scratch_used(p.pid) == 0) == by_frames,
                  f"{name}: read by its frames: {by_frames}")
            subprocess.run(["fusermount3", "-u", d], timeout=10)
            check((p.wait(timeout=10), p.stderr.read()) == (0, b""),
                  f"{name}: unmounted, the run ends with nothing to tell")
    with mount(path("card.frames.zst"), ["--cache=1M"]) as (d, p, _):
        random_reads(d, image, parts, 500)
    # The part past the end read first, as the decode finds where the image
    # ends, its size asked all the while: the kernel must not fill the pages
    # it was told of with zeros.
    last = len(parts) - 1
    for k in range(8):
        with mount(path("card.zst")) as (d, p, _):
            name, done = os.path.join(d, f"{last}.img"), threading.Event()

            def asking():
                while not done.is_set():
                    os.stat(name)
            asker = threading.Thread(target=asking)
            asker.start()
            got = read_file(name)
            done.set()
            asker.join()
            check(got == expected(image, *parts[last][:2]),
                  f"zst, mount {k}: the part past the end is as long as its bytes")
    # Blocks too large to hold in memory: the file is decoded forward.
    big = path("big.img")
    shutil.copyfile(path("card.img"), big)
    with open(big, "r+b") as f:
        f.truncate(140 * MiB)
    subprocess.run(["xz", "-0", "-T2", "--block-size=70MiB", "-k", big], check=True)
    with mount(big + ".xz") as (d, p, _):
        got = read_file(os.path.join(d, "0.img"))
        check(got == expected(image, *parts[0][:2]) and scratch_used(p.pid) > 0,
              "xz of 70 MiB blocks: decoded forward, as its blocks exceed what is kept")
    # Blocks decoded by four threads at once, a cache of one block kept.
    with mount(path("card.blocks.xz"), ["--cache=1M"]) as (d, p, _):
        random_reads(d, image, parts, 500)
    return "xz, xz in blocks, gzip, zstd, zstd in frames, zip, tar.xz, zip and tar stored"


def xz_blocks(name):
    """(compressed offset, total size, uncompressed offset) of each block."""
    listing = subprocess.run(["xz", "--robot", "-lvv", name], capture_output=True,
                             text=True, check=True).stdout
    return [(int(f[4]), int(f[6]), int(f[5])) for f in
            (line.split("\t") for line in listing.splitlines()) if f[0] == "block"]


def write_frames(image, name, unsized=()):
    """The image as zstd in frames of 1 MiB, each with its checksum, and a
    skippable frame and an empty one after the second; those numbered in
    unsized come from a pipe, with no size in their header. Returns (offset,
    compressed size, offset in the image) of each zstd frame that holds data."""
    open(path("empty"), "wb").close()
    empty = subprocess.run(["zstd", "-q", "-c", "--check", path("empty")],
                           capture_output=True, check=True).stdout
    frames, out = [], b""
    for k in range(0, len(image), MiB):
        with open(path("slice"), "wb") as f:
            f.write(image[k:k + MiB])
        how = ("cat slice | zstd -q -c --check" if k // MiB in unsized
               else "zstd -q -c --check slice")
        z = subprocess.run(how, shell=True, cwd=SCRATCH, capture_output=True,
                           check=True).stdout
        frames.append((len(out), len(z), k))
        out += z
        if k // MiB == 1:
            out += struct.pack("<II", 0x184D2A50, 64) + bytes(range(64)) + empty
    open(path(name), "wb").write(out)
    return frames


def damaged(card, image, parts):
    """A flipped byte in the third xz block or zstd frame, or in a gzip member: EIO for
    reads there, told once; exact bytes before, and after the xz block, which
    is read by the file's index (a gzip file's index ends at the damage, and
    a member that decodes but fails its CRC-32 is not served). A thread of libfuse's loop,
    at its first reply, tries to escape the confined run and cannot."""
    start, size, _ = parts[0]
    data = image[start * 512:start * 512 + size]
    xz = path("card.blocks.xz")
    blocks = xz_blocks(xz)
    at, total, third = blocks[2]
    fourth = blocks[3][2]
    broken = bytearray(open(xz, "rb").read())
    broken[at + total // 2] ^= 0x40
    open(path("broken.xz"), "wb").write(broken)
    split = 2 * MiB + 12345
    members = [subprocess.run(["gzip", "-n", "-c"], input=piece, capture_output=True,
                              check=True).stdout for piece in (image[:split], image[split:])]
    broken = bytearray(members[0] + members[1])
    broken[len(members[0]) + len(members[1]) // 3] ^= 0x40
    open(path("broken.gz"), "wb").write(broken)
    frames = write_frames(image, "broken.zst")
    broken = bytearray(open(path("broken.zst"), "rb").read())
    # Into the first block of the third frame: its bytes are random, the
    # block stored as it is, 128 KiB.
    broken[frames[2][0] + 1000] ^= 0x40
    open(path("broken.zst"), "wb").write(broken)
    for name, bad, after in (("broken.xz", third, fourth), ("broken.gz", split, None),
                             ("broken.zst", frames[2][2], frames[3][2])):
        r, w = os.pipe()
        env = dict(os.environ, LD_PRELOAD=SHIM, ESCAPE_FD=str(w), ESCAPE_BESIDE=path("beside"),
                   ESCAPE_AT="writev") if SANDBOX else dict(os.environ, ESCAPE_FD=str(w))
        with mount(path(name), ["-q"], env=env) as (d, p, _):
            os.close(w)
            part = os.path.join(d, "0.img")
            # Pages are read whole: the page the damage starts in is lost.
            first = bad - start * 512
            sound = first // 4096 * 4096
            check(pread(part, 0, sound) == data[:sound], f"{name}: bytes before the damage")
            # Read past the page cache (a length not known yet), the read
            # stops at the damage itself.
            across = pread(part, first - 100, 200)
            check(isinstance(across, bytes) and len(across) <= 100 and
                  across == data[first - 100:first - 100 + len(across)],
                  f"{name}: a read across the damage stops at it")
            for off in (first, first + 1000) + (() if after else (first + MiB,)):
                check(pread(part, off, 4096) == 5, f"{name}: EIO at {off}")
            if after:
                later = after - start * 512
                check(pread(part, later, MiB) == data[later:later + MiB],
                      f"{name}: bytes after the damaged block")
            check(pread(part, 0, 4096) == data[:4096], f"{name}: bytes before, again")
            subprocess.run(["fusermount3", "-u", d], timeout=10)
            p.wait(timeout=10)
            # The shim's attempts are told too, as refused calls, and the
            # loader says where it cannot preload it (fusermount3 of
            # another word size).
            err = [line for line in p.stderr.read().decode().splitlines()
                   if not line.startswith(("ERROR: System call ", "ERROR: ld.so: "))]
            check(len(err) == 1 and "ERROR" not in err[0],
                  f"{name}: the damage is told once: {err!r}")
        lines = b""
        while chunk := os.read(r, 4096):
            lines += chunk
        os.close(r)
        check(not SANDBOX or b"writev open=EACCES create=EACCES exec=EPERM socket=EPERM "
              b"tiocsti=EPERM/EPERM" in lines.splitlines(),
              f"{name}: a serving thread is confined: {lines!r}")
    crc = bytearray(members[0] + members[1])
    crc[len(members[0]) - 8] ^= 1
    open(path("crc.gz"), "wb").write(crc)
    with mount(path("crc.gz"), ["-q"]) as (d, p, _):
        part = os.path.join(d, "0.img")
        check((pread(part, 0, 4096), pread(part, split - start * 512 + 4096, 4096)) == (5, 5),
              "crc.gz: a member that fails its CRC-32 is EIO, as is what follows")
    return "damaged xz, zstd and gzip, confined"


def unmounting(card):
    """fusermount3 -u, SIGINT, SIGTERM and SIGHUP each leave no mount and no
    process; a detached run lets go of its standard output."""
    with mount(card, ["-q"], foreground=False) as (d, _, done):
        check(done.returncode == 0 and mounted(d), "a detached mount serves once it returns")
        subprocess.run(["fusermount3", "-u", d], timeout=10)
        check(wait_for(lambda: not mounted(d) and not processes_naming(d)),
              "fusermount3 -u: no mount, no process")
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        with mount(card, ["-q"]) as (d, p, _):
            check(read_file(os.path.join(d, "0.img")) != b"", f"{sig.name}: mounted")
            p.send_signal(sig)
            check(p.wait(timeout=10) == -sig, f"{sig.name} ends the run by it")
            gone = wait_for(lambda: not mounted(d) and not processes_naming(d), 20)
            check(gone, f"{sig.name}: no mount, no process: mounted {mounted(d)}, "
                        f"left {processes_naming(d)}")
    return "unmounted by fusermount3 -u and by each interrupt"


def inflating_gzip(head, matches):
    """A gzip member that gives head, then in its last deflate block a zero
    and matches runs of 258 zeros: a few bytes that decode to as much as
    asked."""
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    out, acc, n = bytearray(deflate.compress(head) + deflate.flush(zlib.Z_SYNC_FLUSH)), 0, 0

    def bits(v, count):
        nonlocal acc, n
        acc |= v << n
        n += count
        while n >= 8:
            out.append(acc & 255)
            acc >>= 8
            n -= 8

    def code(c, count):  # Huffman codes go most significant bit first
        bits(int(format(c, f"0{count}b")[::-1], 2), count)

    bits(1, 1)  # the last block, fixed codes
    bits(1, 2)
    code(0x30, 8)  # a zero
    for _ in range(matches):
        code(0b11000101, 8)  # length 258
        code(0, 5)  # distance 1
    code(0, 7)  # end of block
    if n:
        out.append(acc & 255)
    data = head + bytes(1 + 258 * matches)
    return (b"\x1f\x8b\x08\0\0\0\0\0\0\xff" + bytes(out) +
            struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff)), data


def zip64_lying(data, other):
    """A zip of data stored, its size said 4 GiB larger in a zip64 field
    (sizes are checked modulo 4 GiB), then another entry, other."""
    name, name2, crc = b"card.img", b"other", zlib.crc32(data)
    extra = struct.pack("<HHQQ", 1, 16, len(data) + (1 << 32), len(data))
    head = struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0, 0, crc, 0xffffffff, 0xffffffff,
                       len(name), len(extra)) + name + extra
    head2 = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 0, 0, 0, zlib.crc32(other),
                        len(other), len(other), len(name2), 0) + name2
    body = head + data + head2 + other
    cd = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 0, 0, 0, crc, 0xffffffff,
                     0xffffffff, len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
    cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 0, 0, 0, zlib.crc32(other),
                      len(other), len(other), len(name2), 0, 0, 0, 0, 0,
                      len(head) + len(data)) + name2
    return body + cd + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 2, 2, len(cd), len(body), 0)


def hostile(card, image, parts):
    """Archives and streams that say more than they hold: a stored zip entry
    whose size was made larger is EIO, never the next entry's bytes; a tar
    cut short holds parts as long as the bytes there are; a gzip block that
    decodes to 80 MiB is decoded forward, in bounded memory, its zeros
    zeros where the index it gave up had kept windows; a zip mounts
    detached."""
    with open(path("pad"), "wb") as f:
        f.write(b"PK\x03\x04" * 1000)
    subprocess.run("zip -q -0 lying.zip card.img pad", shell=True, check=True, cwd=SCRATCH)
    z = bytearray(open(path("lying.zip"), "rb").read())
    for magic, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        k = z.index(magic) + at
        z[k:k + 4] = struct.pack("<I", len(image) + MiB)
    open(path("lying.zip"), "wb").write(z)
    open(path("lying64.zip"), "wb").write(zip64_lying(image[:2 * MiB], b"OTHER" * 1000))
    for name, says in (("lying.zip", "wrong size"), ("lying64.zip", "shorter than its size")):
        with mount(path(name), ["-q"]) as (d, p, _):
            got = [read_file(os.path.join(d, f"{i}.img")) for i in range(len(parts) - 1)]
            subprocess.run(["fusermount3", "-u", d], timeout=10)
            p.wait(timeout=10)
            err = p.stderr.read().decode().splitlines()
            check(all(g == 5 or (g == b"" and parts[i][1] == 0) for i, g in enumerate(got)) and
                  len(err) == 1 and says in err[0],
                  f"{name}, its size a lie: EIO, told once: "
                  f"{[g if g == 5 else len(g) for g in got]} {err}")
    z = bytearray(open(path("card.zip"), "rb").read())
    z[len(z) // 2] ^= 0x10
    open(path("damaged.zip"), "wb").write(z)
    with mount(path("damaged.zip"), ["-q"]) as (d, p, _):
        got = [read_file(os.path.join(d, f"{i}.img")) for i in range(len(parts) - 1)]
        subprocess.run(["fusermount3", "-u", d], timeout=10)
        p.wait(timeout=10)
        err = p.stderr.read().decode().splitlines()
        check(all(g == 5 or (g == b"" and parts[i][1] == 0) for i, g in enumerate(got)) and
              len(err) == 1, f"a damaged deflated zip: EIO, told once: {err}")
    # Saved, not mounted, the entry fails as cut: no zeros stand for what
    # it never held.
    saved = path("lying64")
    os.makedirs(saved)
    r = subprocess.run([PARTPEEK, "-q", "-s", "-o", saved, path("lying64.zip")],
                       capture_output=True, text=True)
    held = {f: open(os.path.join(saved, f), "rb").read() for f in os.listdir(saved)}
    check("entry shorter than its size says" in r.stderr and held and
          all(data == expected(image[:2 * MiB], *parts[int(f.split(".")[0])][:2])
              for f, data in held.items() if data),
          f"lying64.zip saved: the entry fails as cut: {r.stderr!r}")
    cut = 10 * MiB
    subprocess.run("tar cf cut.tar card.img", shell=True, check=True, cwd=SCRATCH)
    os.truncate(path("cut.tar"), cut)
    held = image[:cut - 512]  # after the entry's header
    with mount(path("cut.tar")) as (d, p, _):
        for i, (start, size, _) in enumerate(parts):
            name = os.path.join(d, f"{i}.img")
            got = read_file(name)
            check(got == expected(held, start, size) and os.stat(name).st_size == len(got),
                  f"cut tar: part {i} as long as the bytes there are")
    gz, data = inflating_gzip(image[:8192] + bytes(2 * MiB) + image[8192:8192 + 8 * MiB],
                              80 * MiB // 258)
    open(path("inflating.gz"), "wb").write(gz)
    with mount(path("inflating.gz")) as (d, p, _):
        got = read_file(os.path.join(d, "0.img"))
        with open(f"/proc/{p.pid}/status") as f:
            peak = int(next(line for line in f if line.startswith("VmHWM")).split()[1]) << 10
        check(got == expected(data, *parts[0][:2]) and peak < 64 * MiB,
              f"a gzip block of 80 MiB: read forward, peak memory {peak >> 20} MiB")
    with mount(path("card.stored.zip"), ["-q"], foreground=False) as (d, _, done):
        check(done.returncode == 0 and read_file(os.path.join(d, "0.img")) ==
              expected(image, *parts[0][:2]), f"a stored zip mounted detached: {done}")
    return "a lying zip, a cut tar, an inflating gzip, a detached zip"


def refusals(card):
    """A mount that cannot be made, or parts that cannot be named: one line,
    status 1, nothing mounted."""
    full = tempfile.mkdtemp(dir=SCRATCH)
    open(os.path.join(full, "x"), "w").close()
    empty = tempfile.mkdtemp(dir=SCRATCH)
    missing = path("missing")
    named = "ERROR: Each mounted part needs a name of its own, not - and without a / (-o)\n"
    cases = [([], [], missing, f"ERROR: Cannot mount on {missing}: No such file or directory\n"),
             ([], [], full, f"ERROR: Cannot mount on {full}: Directory not empty\n"),
             ([], [], card, f"ERROR: Cannot mount on {card}: Not a directory\n"),
             ([], ["-o", "-"], empty, named), ([], ["-o", "a/%d"], empty, named),
             ([], ["-o", "same"], empty, named),
             ([], ["--cache=12Q"], empty,
              "ERROR: --cache takes a size: bytes, or a number of K, M or G\n"),
             ([], ["-J", "--identify", path("card.xz")], empty, "ERROR: A compressed image is "
              "mounted with its plain listing only (no --identify, digests, --check or --map)\n")]
    # In a mount namespace of their own: /dev without fuse, a directory the
    # run may not write to.
    if os.geteuid() == 0 and shutil.which("unshare"):
        alone = ["unshare", "-m", "sh", "-c"]
        cases += [(alone + ["mount -t tmpfs none /dev && exec \"$@\"", "sh"], [], empty,
                   f"ERROR: Cannot mount on {empty}: /dev/fuse: No such file or directory\n"),
                  (alone + [f"mount --bind {empty} {empty} && mount -o remount,bind,ro {empty} "
                            "&& exec \"$@\"", "sh"], [], empty,
                   f"ERROR: Cannot mount on {empty}: Read-only file system\n")]
    else:
        print("not tried: a hidden /dev/fuse, a directory not to be written (need root)")
    for wrap, args, d, message in cases:
        image = [a for a in args if a.startswith("/")] or [card]
        cmd = wrap + [PARTPEEK, "-q"] + [a for a in args if a not in image] + ["--mount", d] + image
        r = subprocess.run(cmd, capture_output=True, timeout=LIMIT)
        check((r.returncode, r.stdout, r.stderr.decode()) == (1, b"", message),
              f"{wrap} {args} {d}: {r.returncode} {r.stderr!r}")
        check(not mounted(d), f"{args} {d}: nothing mounted")
        end_mount(d, None)
    return "refusals"


def main():
    why = skip_reason()
    if why:
        print("SKIPPED:", why)
        sys.exit(77)
    card, image, parts = write_image()
    return ", ".join([plain(card, image, parts), compressed(card, image, parts),
                      damaged(card, image, parts), hostile(card, image, parts),
                      unmounting(card), refusals(card)])


finish(main)
