#!/usr/bin/env python3
"""Parts at once: --jobs against --jobs=1, against the machine's limit, and
--digest against openssl.

Usage: bench/jobs_bench.py [BUILD_DIR] [PAIRS] [ONLY]

ONLY, where given, runs the lines whose name holds it alone.

Builds, beside BUILD_DIR (default build-bench, Release), the reference: the
last release before parts were worked on at once (0.6.0, REF=078db56,
another commit by REF=...). Prints medians of per-pair ratios, wall and CPU:
- hashing four dense 512 MiB parts (--sha256): --jobs=2 / --jobs=1, and
  --jobs=2 / openssl dgst of each part, as processes two at a time;
- saving and hashing them (-s --sha256 -o d): --jobs=2 / --jobs=1;
- --digest=sha256,sha1,md5 of a 1 GiB part / openssl dgst -md5 of it;
- --identify of 62 parts of 4 MiB: --jobs=2 / --jobs=1;
- a stream (cat img |) and a .zst, saved and hashed / the reference;
and the peak resident memory of the hashing runs at --jobs=2.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import BUILD, ROOT, build, compare, peak_kib, sh  # noqa: E402

MiB = 1 << 20
REF = os.environ.get("REF", "078db56")


def reference():
    """The reference commit's partpeek, built once in BUILD/ref-REF."""
    src, out = os.path.join(BUILD, f"ref-{REF}-src"), os.path.join(BUILD, f"ref-{REF}")
    if not os.path.exists(os.path.join(out, "partpeek")):
        sh(f"rm -rf {src} && mkdir -p {src} && git -C {ROOT} archive {REF} | tar -x -C {src}")
        sh(f"cmake -S {src} -B {out} -DCMAKE_BUILD_TYPE=Release -DPARTPEEK_TESTS=OFF >/dev/null")
        sh(f"cmake --build {out} -j2 --target partpeek >/dev/null")
    return os.path.join(out, "partpeek")


def main():
    pp, mk = build()
    ref = reference()
    if not os.path.exists("four.img"):
        sh(f"{mk} -r four.img 512M 512M 512M 512M")
        for k in range(4):  # each part alone, as a user has it
            sh(f"tail -c +{8193 + k * 512 * MiB} four.img | head -c {512 * MiB} > four{k}.bin")
    if not os.path.exists("dense1g.img"):
        sh(f"{mk} -r dense1g.img 1G && tail -c +8193 dense1g.img > part1g.bin")
    if not os.path.exists("many.img"):
        sh(f"{mk} -r many.img " + " ".join(["4M"] * 62))
    if not os.path.exists("four.img.zst"):
        sh("zstd -q -1 -T2 -k four.img")
    sh("cat four.img four?.bin dense1g.img part1g.bin many.img > /dev/null")  # the page cache

    def fresh():
        sh("rm -rf out && mkdir out && sync")

    def nothing():
        pass

    only = sys.argv[3] if len(sys.argv) > 3 else ""

    def line(name, ours, theirs, reset):
        if only in name:
            compare(name, ours, theirs, reset)

    print(f"{os.cpu_count()} cores, {sys.argv[2] if len(sys.argv) > 2 else 21} pairs per line")
    line("hashing 4 parts: jobs 2 / 1", f"{pp} --jobs=2 --sha256 four.img > /dev/null",
            f"{pp} --jobs=1 --sha256 four.img > /dev/null", nothing)
    line("hashing 4 parts: / openssl x2",
            f"{pp} --jobs=2 --sha256 four.img > /dev/null",
            "ls four?.bin | xargs -P2 -n1 openssl dgst -sha256 > /dev/null", nothing)
    line("saving+hashing: jobs 2 / 1",
            f"{pp} --jobs=2 -s --sha256 -o out four.img > /dev/null",
            f"{pp} --jobs=1 -s --sha256 -o out four.img > /dev/null", fresh)
    line("sha256,sha1,md5 / openssl md5",
            f"{pp} --digest=sha256,sha1,md5 dense1g.img > /dev/null",
            "openssl dgst -md5 part1g.bin > /dev/null", nothing)
    line("identify 62 parts: jobs 2 / 1", f"{pp} --jobs=2 --identify many.img > /dev/null",
            f"{pp} --jobs=1 --identify many.img > /dev/null", nothing)
    line("stream: / reference", f"cat four.img | {pp} --sha256 -o out > /dev/null",
            f"cat four.img | {ref} --sha256 -o out > /dev/null", fresh)
    line(".zst: / reference", f"{pp} --sha256 -o out four.img.zst > /dev/null",
            f"{ref} --sha256 -o out four.img.zst > /dev/null", fresh)
    if only:
        return
    print("peak RSS at --jobs=2, KiB: hashing 4 parts "
          f"{peak_kib(f'{pp} --jobs=2 --sha256 four.img > /dev/null')}; "
          f"saving and hashing {peak_kib(f'{pp} --jobs=2 --sha256 -o out four.img > /dev/null')}; "
          f"three digests {peak_kib(f'{pp} --digest=sha256,sha1,md5 dense1g.img > /dev/null')}; "
          f"identify {peak_kib(f'{pp} --jobs=2 --identify many.img > /dev/null')}")
    sh("rm -rf out")


if __name__ == "__main__":
    main()
