#!/usr/bin/env python3
"""Naming benchmark: what --identify reads, holds and costs.

Usage: bench/identify_bench.py [BUILD_DIR] [PAIRS]

Makes a card image of about 3.5 GiB, mostly holes, in BUILD_DIR/bench-data
(default build-bench, built in Release when missing): ext4 filesystems of
64 MiB and 1 GiB, a FAT of 256 MiB, a squashfs, a 1.1 GiB GPT disk with an
ext4 and a FAT in its two partitions, 256 MiB of random bytes and 1 GiB of
zeros. Then prints:
- the bytes partpeek reads of each part (strace: lseek, read and pread64 on
  the image), the magic database apart;
- peak resident memory from the file, from a pipe, and without naming;
- wall and CPU time of `partpeek --identify` against the loop a user would
  write, `blkid -p -O -S` and `file -b` on the first MiB of each part, and
  of naming from a pipe against `cat`, as medians of per-pair ratios over
  PAIRS alternated pairs (default 21).
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import build, compare, peak_kib, sh  # noqa: E402

MiB = 1 << 20


def make_image(work):
    """Writes named.img; returns (name, byte offset, size) of each part."""
    f = lambda name: os.path.join(work, name)
    sh(f"truncate -s 64M {f('small.ext4')} && mkfs.ext4 -q -F -L small {f('small.ext4')}")
    sh(f"truncate -s 1G {f('big.ext4')} && mkfs.ext4 -q -F -L rootfs {f('big.ext4')}")
    sh(f"truncate -s 256M {f('boot.vfat')} && mkfs.vfat -n BOOT {f('boot.vfat')} >/dev/null")
    sh(f"rm -rf {f('tree')} && mkdir {f('tree')} && head -c 300000 /dev/urandom > {f('tree/a')}"
       f" && mksquashfs {f('tree')} {f('sq.img')} -quiet -noappend >/dev/null")
    sh(f"truncate -s 1100M {f('disk.gpt')} && printf 'label: gpt\\nstart=2048, size=1048576, "
       f"type=L\\nstart=1050624, size=1048576, type=L\\n' | sfdisk -q {f('disk.gpt')} && "
       f"mkfs.ext4 -q -F -E offset={MiB} {f('disk.gpt')} 512M && "
       f"mkfs.vfat --offset 1050624 {f('disk.gpt')} 524288 >/dev/null")
    sh(f"head -c {256 * MiB} /dev/urandom > {f('noise')} && rm -f {f('zeros')} && "
       f"truncate -s 1G {f('zeros')}")
    files = [("ext4 64 MiB", "small.ext4"), ("ext4 1 GiB", "big.ext4"),
             ("vfat 256 MiB", "boot.vfat"), ("squashfs", "sq.img"), ("gpt 1.1 GiB", "disk.gpt"),
             ("random 256 MiB", "noise"), ("zeros 1 GiB", "zeros")]
    parts, sector = [], 17
    for name, file in files:
        size = os.stat(f(file)).st_size
        parts.append((name, sector, size, f(file)))
        sector += (size + 511) // 512 + 7  # off 4 KiB boundaries
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(parts), 0, bytes(8))
    for _, start, size, _ in parts:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    image = f("named.img")
    with open(image, "wb") as out:
        out.seek(7168)
        out.write(block.ljust(1024, b"\0"))
        out.truncate(sector * 512)
    for _, start, _, file in parts:
        sh(f"dd if={file} of={image} bs=1M seek={start * 512} oflag=seek_bytes "
           "conv=notrunc,sparse status=none")
    return image, [(name, start * 512, size) for name, start, size, _ in parts]


def bytes_read(cmd, image, parts):
    """Bytes of each part the command reads, and by which call: libblkid
    positions with lseek and reads, libmagic's first MiB comes by pread."""
    trace = os.path.join(os.path.dirname(image), "trace")
    sh(f"strace -f -y -s 0 -qq -e trace=lseek,read,pread64 -e signal=none -o {trace} {cmd} "
       "> /dev/null")
    path = os.path.realpath(image)
    per_part = [{"read": 0, "pread64": 0} for _ in parts]
    pos = 0
    for line in open(trace):
        line = re.sub(r"^\d+\s+", "", line)  # the thread's id, with -f
        m = re.match(r"(\w+)\(\d+<(.*?)>, (.*)\)\s+= (-?\d+)", line)
        if not m or m.group(2) != path or int(m.group(4)) < 0:
            continue
        call, args, result = m.group(1), m.group(3).split(", "), int(m.group(4))
        if call == "lseek":
            pos = result
            continue
        at = int(args[-1]) if call == "pread64" else pos
        if call == "read":
            pos += result
        for i, (_, start, size) in enumerate(parts):
            per_part[i][call] += max(0, min(at + result, start + size) - max(at, start))
    return per_part


def main():
    pp, _ = build()
    work = os.getcwd()
    image, parts = make_image(work)
    sh(f"cat {image} > /dev/null")  # warm the page cache

    print("bytes of each part read by partpeek --identify (strace):")
    for (name, _, size), n in zip(parts, bytes_read(f"{pp} --identify {image}", image, parts)):
        print(f"  {name:15} {size / MiB:7.0f} MiB part: {n['read'] / 1024:7.0f} KiB by read "
              f"(libblkid), {n['pread64'] / 1024:6.0f} KiB by pread (libmagic), "
              f"{(n['read'] + n['pread64']) / MiB:5.2f} MiB in all")
    print(f"peak RSS, from the file: {peak_kib(f'{pp} --identify {image} > /dev/null')} KiB;"
          f" from a pipe: {peak_kib(f'cat {image} | {pp} --identify > /dev/null')} KiB;"
          f" no naming: {peak_kib(f'{pp} {image} > /dev/null')} KiB")

    loop = " ; ".join(f"blkid -p -O {at} -S {size} {image} ; "
                      f"tail -c +{at + 1} {image} | head -c {MiB} | file -b -"
                      for _, at, size in parts)
    compare("--identify / blkid -p + file loop", f"{pp} --identify {image} > /dev/null",
            f"( {loop} ) > /dev/null 2>&1", lambda: None)
    compare("--identify / listing alone", f"{pp} --identify {image} > /dev/null",
            f"{pp} {image} > /dev/null", lambda: None)
    compare("pipe: --identify / cat", f"cat {image} | {pp} --identify > /dev/null",
            f"cat {image} | cat > /dev/null", lambda: None)


if __name__ == "__main__":
    main()
