#!/usr/bin/env python3
"""Extraction benchmark: partpeek against cp, dd and cat, in alternation.

Usage: bench/copy_bench.py [BUILD_DIR] [PAIRS]

Writes a 1 GiB image of four 256 MiB parts with random contents, one image
with a dense 2 GiB part and one with a 2 GiB part that holds 12 MiB of data
in three pieces and holes elsewhere (its end included) into a scratch
directory beside BUILD_DIR (default build-bench, configured and built in
Release when missing), warms the page cache, then runs each comparison PAIRS
times (default 21), alternating which side goes first, and prints the
medians of the per-pair ratios of CPU time (user + system, children
included) and of wall time, the space the sparse copies take (st_blocks),
and partpeek's peak resident memory. Timings are ratios taken in the same
run: single figures on a shared machine swing too much to mean much.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
PAIRS = int(sys.argv[2]) if len(sys.argv) > 2 else 21
MiB = 1 << 20


def sh(cmd, **kw):
    subprocess.run(cmd, shell=True, check=True, **kw)


def timed(cmd):
    """Runs cmd through the shell; returns (cpu seconds, wall seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall


def compare(name, ours, theirs, reset):
    """Alternates the two commands PAIRS times; prints median ratios ours/theirs."""
    cpu, wall = [], []
    for i in range(PAIRS):
        results = {}
        for side in ((ours, theirs) if i % 2 == 0 else (theirs, ours)):
            reset()
            results[side] = timed(side)
        cpu.append(results[ours][0] / max(results[theirs][0], 1e-6))
        wall.append(results[ours][1] / max(results[theirs][1], 1e-6))
    print(f"{name:32} cpu {statistics.median(cpu):5.2f}   wall {statistics.median(wall):5.2f}"
          f"   ({PAIRS} pairs, median of per-pair ratios)")


def allocated_kib(path):
    return os.stat(path).st_blocks // 2


def part_alone(image, ref, offset, size):
    """Writes the part's bytes to ref with the part's holes, without partpeek."""
    with open(image, "rb") as src, open(ref, "wb") as dst:
        dst.truncate(size)
        at = 0
        while at < size:
            try:
                data = os.lseek(src.fileno(), offset + at, os.SEEK_DATA) - offset
            except OSError:
                break
            if data >= size:
                break
            hole = min(os.lseek(src.fileno(), offset + data, os.SEEK_HOLE) - offset, size)
            dst.seek(data)
            dst.write(os.pread(src.fileno(), hole - data, offset + data))
            at = hole


def peak_kib(cmd):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd], check=True,
                         stderr=subprocess.PIPE, text=True).stderr
    return int(out.strip().splitlines()[-1])


def build():
    """Builds partpeek and make_image in BUILD, in Release, and enters the
    scratch directory BUILD/bench-data; returns the two programs' paths."""
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        sh(f"cmake -S {ROOT} -B {BUILD} -DCMAKE_BUILD_TYPE=Release -DPARTPEEK_TESTS=OFF >/dev/null")
    sh(f"cmake --build {BUILD} -j2 --target partpeek make_image >/dev/null")
    os.makedirs(os.path.join(BUILD, "bench-data"), exist_ok=True)
    os.chdir(os.path.join(BUILD, "bench-data"))
    return os.path.join(BUILD, "partpeek"), os.path.join(BUILD, "make_image")


def main():
    pp, mk = build()

    quarter = 256 * MiB
    if not os.path.exists("four.img"):
        sh(f"{mk} -r four.img 256M 256M 256M 256M")
        sh(f"{mk} -r big.img 2G")
        # Reference files holding as many bytes as partpeek copies.
        sh(f"head -c {4 * quarter} /dev/urandom > ref1g.bin")
        sh(f"head -c {quarter} /dev/urandom > ref256m.bin")
    if not os.path.exists("sparse.img"):
        sh(f"{mk} -r -H sparse.img 2G")
        part_alone("sparse.img", "refsparse.bin", 8192, 8 * quarter)
    sh("cat four.img ref1g.bin ref256m.bin > /dev/null")  # warm the page cache

    def fresh():
        shutil.rmtree("out", ignore_errors=True)
        os.mkdir("out")
        os.sync()  # the last run's writeback must not land on the next one

    header_end = 8192  # parts are packed from sector 16
    dd = " ; ".join(
        f"dd if=four.img of=out/{i}.img bs=1M iflag=skip_bytes,count_bytes "
        f"skip={header_end + i * quarter} count={quarter} status=none" for i in range(4))

    print(f"partpeek {subprocess.run([pp, '-?'], capture_output=True, text=True).stdout.split()[1]}"
          f", {os.cpu_count()} cores, {PAIRS} pairs per line")
    compare("files: partpeek / cp", f"{pp} -q -s -o out four.img", "cp ref1g.bin out/", fresh)
    compare("files: partpeek / dd per part", f"{pp} -q -s -o out four.img", dd, fresh)
    compare("pipe: partpeek / cat", f"{pp} -q -p 0 -o - four.img | cat > /dev/null",
            "cat ref256m.bin | cat > /dev/null", lambda: None)
    compare("pipe in: partpeek / cat", f"cat four.img | {pp} -q -p 3 -o - | cat > /dev/null",
            "cat four.img | cat | cat > /dev/null", lambda: None)

    compare("holes: partpeek / cp --sparse=auto", f"{pp} -q -p 0 -o out/p.bin sparse.img",
            "cp --sparse=auto refsparse.bin out/c.bin", fresh)
    compare("holes in a pipe: partpeek / cp --sparse=always",
            f"cat sparse.img | {pp} -q -p 0 -o out/p.bin",
            "cat refsparse.bin | cp --sparse=always /dev/stdin out/c.bin", fresh)
    fresh()
    sh(f"{pp} -q -p 0 -o out/file.bin sparse.img")
    sh(f"cat sparse.img | {pp} -q -p 0 -o out/pipe.bin")
    sh("cp --sparse=auto refsparse.bin out/auto.bin")
    sh("cp --sparse=always refsparse.bin out/always.bin")
    sh("cmp out/file.bin refsparse.bin && cmp out/pipe.bin refsparse.bin")
    print(f"space, 2 GiB part with 12 MiB of data: partpeek {allocated_kib('out/file.bin')} KiB,"
          f" cp --sparse=auto {allocated_kib('out/auto.bin')} KiB; from a pipe:"
          f" partpeek {allocated_kib('out/pipe.bin')} KiB,"
          f" cp --sparse=always {allocated_kib('out/always.bin')} KiB")

    listing = "for i in $(seq 200); do {} > /dev/null; done"
    sh(f"{mk} many.img " + " ".join(["512"] * 62))
    compare("list 62 parts x200 / /bin/true x200", listing.format(f"{pp} -v many.img"),
            listing.format("/bin/true"), lambda: None)
    compare("list 62 parts x200 / -q x200", listing.format(f"{pp} -v many.img"),
            listing.format(f"{pp} -q many.img"), lambda: None)

    fresh()
    print(f"peak RSS, 256 MiB part: {peak_kib(f'{pp} -q -p 0 -o out/a four.img')} KiB")
    print(f"peak RSS, 2 GiB part:   {peak_kib(f'{pp} -q -p 0 -o out/b big.img')} KiB")
    print(f"peak RSS, 2 GiB part to a pipe: {peak_kib(f'{pp} -q -p 0 -o - big.img | cat >/dev/null')} KiB")
    print(f"peak RSS, 2 GiB part with holes: {peak_kib(f'{pp} -q -p 0 -o out/c sparse.img')} KiB;"
          f" from a pipe: {peak_kib(f'cat sparse.img | {pp} -q -p 0 -o out/d')} KiB")
    shutil.rmtree("out", ignore_errors=True)


if __name__ == "__main__":
    main()
