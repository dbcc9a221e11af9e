#!/usr/bin/env python3
"""Mount benchmark: parts read through `partpeek --mount` against the image
file itself and against the decompressors.

Usage: bench/mount_bench.py [BUILD_DIR] [PAIRS]

Writes, beside BUILD_DIR (default build-bench, built in Release when
missing), an image with one 1 GiB part of text lines, and the image
compressed with `xz -1 -T2` (blocks) and `gzip -1`. Prints, as medians of
per-pair ratios over PAIRS alternated pairs (default 5), each a rate of the
mount over the rate of the reference (above 1: the mount is faster):
- the part read whole with 128 KiB reads through a fresh mount, the image in
  the page cache, against `dd` of the same range of the image file; then a
  second read in the same mount (the kernel keeps the pages it read);
- 20,000 reads of 4 KiB at random offsets of the part, second pass, against
  the same reads of the image file;
- where run as root, the first read through a read-only loop device with the
  part's offset and size limit, against the same `dd` (a reference only);
- the last 1 MiB of the part from the xz file through a fresh mount, and
  from the gzip file once the mount has indexed it, against `xz -dc | tail
  -c 1MiB` and `gzip -dc | tail -c 1MiB`;
- the time the mount of the gzip file takes to index it over the time of
  `gzip -dc > /dev/null` (at most 1.2 is the aim);
and the mount run's peak resident memory after reading the end of the xz file.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import build, sh  # noqa: E402

MiB = 1 << 20
PAIRS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
PART_AT = 8192  # the first part of make_image's images starts at sector 16


def mounted(d):
    real = os.path.realpath(d)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == real for line in f)


class Mount:
    """A foreground mount of image on a new directory, taken down on exit."""

    def __init__(self, pp, image):
        self.pp, self.image = pp, image

    def __enter__(self):
        self.dir = tempfile.mkdtemp(dir=".")
        self.p = subprocess.Popen([self.pp, "-q", "--foreground", "--mount", self.dir,
                                   self.image])
        end = time.monotonic() + 30
        while not mounted(self.dir) and self.p.poll() is None and time.monotonic() < end:
            time.sleep(0.01)
        return os.path.join(self.dir, "0.img")

    def peak_kib(self):
        with open(f"/proc/{self.p.pid}/status") as f:
            return int(next(line for line in f if line.startswith("VmHWM")).split()[1])

    def __exit__(self, *_):
        subprocess.run(["fusermount3", "-u", self.dir])
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        os.rmdir(self.dir)


def seconds(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def dd(name, skip=0, count=None):
    size = f" count={count} iflag=count_bytes,skip_bytes" if count else ""
    return lambda: sh(f"dd if={name} of=/dev/null bs=128K skip={skip}{size} status=none"
                      if count else f"dd if={name} of=/dev/null bs=128K status=none")


def random_reads(name, offsets):
    def run():
        fd = os.open(name, os.O_RDONLY)
        try:
            for off in offsets:
                os.pread(fd, 4096, off)
        finally:
            os.close(fd)
    return run


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def pairs(name, ours, theirs):
    """ours and theirs each return seconds; prints the median rate ratio."""
    ratios = []
    for i in range(PAIRS):
        t = {}
        for side in (("o", ours), ("t", theirs)) if i % 2 == 0 else (("t", theirs), ("o", ours)):
            t[side[0]] = side[1]()
        ratios.append(t["t"] / max(t["o"], 1e-9))
    print(f"{name:58} {median(ratios):6.3f}  ({PAIRS} pairs)", flush=True)


def main():
    pp, mk = build()
    size = 1 << 30
    if not os.path.exists("mount.img.gz"):
        sh(f"{mk} mount.img 1G")
        sh("xz -1 -T2 -k -f mount.img && gzip -1 -k -f mount.img")
    sh("cat mount.img > /dev/null")  # the image in the page cache
    image_range = dd("mount.img", PART_AT, size)
    rng = random.Random(1)
    offsets = [rng.randrange(size - 4096) for _ in range(20000)]
    print(f"{os.cpu_count()} cores; rates of the mount over the reference (above 1: faster)")

    def first_read():
        with Mount(pp, "mount.img") as part:
            return seconds(dd(part))

    def second_read():
        with Mount(pp, "mount.img") as part:
            dd(part)()
            return seconds(dd(part))

    pairs("1 GiB part, 128 KiB reads, first / dd of the image", first_read,
          lambda: seconds(image_range))
    pairs("1 GiB part, 128 KiB reads, second / dd of the image", second_read,
          lambda: seconds(image_range))

    def random_mount():
        with Mount(pp, "mount.img") as part:
            random_reads(part, offsets)()
            return seconds(random_reads(part, offsets))

    def random_image():
        shifted = [PART_AT + o for o in offsets]
        random_reads("mount.img", shifted)()
        return seconds(random_reads("mount.img", shifted))

    pairs("20,000 random 4 KiB reads, second pass / the image", random_mount, random_image)
    if os.geteuid() == 0:
        def loop():
            dev = subprocess.run(["losetup", "-f", "--show", "-r", "-o", str(PART_AT),
                                  "--sizelimit", str(size), "mount.img"], capture_output=True,
                                 text=True, check=True).stdout.strip()
            try:
                return seconds(dd(dev))
            finally:
                sh(f"losetup -d {dev}")
        pairs("loop device, first read / dd of the image", loop, lambda: seconds(image_range))

    def tail_mount(suffix, detached=False):
        if not detached:
            with Mount(pp, f"mount.img.{suffix}") as part:
                return seconds(dd(part, size - MiB, MiB))
        # The command returns once the gzip file is indexed; the read after.
        d = tempfile.mkdtemp(dir=".")
        try:
            sh(f"{pp} -q --mount {d} mount.img.{suffix}")
            return seconds(dd(os.path.join(d, "0.img"), size - MiB, MiB))
        finally:
            subprocess.run(["fusermount3", "-u", d])
            os.rmdir(d)

    def tail_of(tool, suffix):
        return lambda: seconds(lambda: sh(f"{tool} -dc mount.img.{suffix} | tail -c 1048576 "
                                          "> /dev/null"))

    pairs("last 1 MiB from xz: mount / xz -dc | tail -c 1MiB", lambda: tail_mount("xz"),
          tail_of("xz", "xz"))
    pairs("last 1 MiB from gzip, indexed: mount / gzip -dc | tail -c 1MiB",
          lambda: tail_mount("gz", True), tail_of("gzip", "gz"))

    def index_gz():
        d = tempfile.mkdtemp(dir=".")
        try:
            return seconds(lambda: sh(f"{pp} -q --mount {d} mount.img.gz"))
        finally:
            subprocess.run(["fusermount3", "-u", d])
            os.rmdir(d)

    # Time, not rate: above 1 the mount takes longer.
    pairs("indexing the gzip file: time of the mount / of gzip -dc > /dev/null",
          lambda: seconds(lambda: sh("gzip -dc mount.img.gz > /dev/null")), index_gz)
    m = Mount(pp, "mount.img.xz")
    part = m.__enter__()
    try:
        dd(part, size - MiB, MiB)()
        print(f"peak RSS of the mount run after the end of the xz file: {m.peak_kib()} KiB")
    finally:
        m.__exit__()


main()
