#!/usr/bin/env python3
"""identify_test.py PARTPEEK: --identify names each part as the field's own
tools name the same bytes. Filesystems and partition tables are made with
mkfs.ext4, mkfs.vfat, mksquashfs and sfdisk, raw blobs here; all are placed
in one card image at sectors off 4 KiB boundaries. Every part's "content" is
held field by field against `blkid -p -O -S`, `partx` and `file -b` run on
the same bytes; the image through a pipe must name every reachable part the
same, signatures at both ends of what a stream keeps included."""
import json
import os
import random
import re
import struct
import subprocess

from checks import PARTPEEK, SCRATCH, check, finish

MiB = 1 << 20
C_LOCALE = dict(os.environ, LC_ALL="C")


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, cwd=SCRATCH, **kw)


def path(name):
    return os.path.join(SCRATCH, name)


def sized(name, size):
    with open(path(name), "wb") as f:
        f.truncate(size)
    return name


def luks2_secondary(label, uuid):
    """A LUKS2 header copy as it stands 4 MiB in, with the primary missing:
    the farthest from the start that libblkid looks for a signature."""
    h = bytearray(4096)
    h[0:6] = b"SKUL\xba\xbe"
    h[6:8] = struct.pack(">H", 2)
    h[8:16] = struct.pack(">Q", 16384)
    h[24:24 + len(label)] = label
    h[72:78] = b"sha256"
    h[168:168 + len(uuid)] = uuid
    h[256:264] = struct.pack(">Q", 4 * MiB)
    return bytes(h)


def fixtures(rng):
    """(name, bytes) of each part's content."""
    sh("mkfs.ext4", "-q", "-F", "-L", "rootfs", sized("ext4.img", 16 * MiB))
    sh("mkfs.vfat", "-n", "BOOT", sized("vfat.img", 8 * MiB))
    os.mkdir(path("tree"))
    with open(path("tree/hello"), "w") as f:
        f.write("hello\n")
    sh("mksquashfs", "tree", "squash.img", "-quiet", "-noappend", "-all-root")
    # GPT: an ext4 in the first partition, a FAT past the first 4 MiB.
    sh("sfdisk", "-q", sized("gpt.img", 16 * MiB), input=b"label: gpt\n"
       b'start=2048, size=8192, type=L, name="root"\n'
       b'start=16384, size=12288, type=L, name="data"\n')
    sh("mkfs.ext4", "-q", "-F", "-L", "inner", "-E", f"offset={MiB}", "gpt.img", "4M")
    sh("mkfs.vfat", "-n", "DATA", "--offset", "16384", "gpt.img", "6144")
    # MBR: an empty Linux partition, a FAT32-typed one holding a squashfs
    # and cut by the part's end at 6 MiB, and one wholly past that end.
    sh("sfdisk", "-q", sized("mbr.img", 12 * MiB), input=b"label: dos\n"
       b"start=2048, size=4096, type=83\nstart=8192, size=8192, type=c\n"
       b"start=20480, size=2048, type=83\n")
    mbr = bytearray(open(path("mbr.img"), "rb").read()[:6 * MiB])
    squash = open(path("squash.img"), "rb").read()
    mbr[4 * MiB:4 * MiB + len(squash)] = squash

    # Signatures at both ends of what a stream keeps of a part, in noise.
    hostile = b"\x1b[31mred\x1b[0m \xff\xfe bad \xc3\x28 \xc2\x9b end"
    luks = bytearray(rng.randbytes(6 * MiB))
    luks[4 * MiB:4 * MiB + 4096] = luks2_secondary(hostile, b"0c0ffee0-1111-4222-8333-444455556666")
    isw = bytearray(rng.randbytes(16 * MiB))
    isw[-1024:-1024 + 32] = b"Intel Raid ISM Cfg Sig. 1.0.00\0\0"
    read = lambda name: open(path(name), "rb").read()
    return [("ext4", read("ext4.img")), ("vfat", read("vfat.img")), ("squashfs", squash),
            ("gpt", read("gpt.img")), ("mbr", bytes(mbr)), ("noise", rng.randbytes(3 * MiB)),
            ("luks2 at 4 MiB", bytes(luks)), ("isw in the last KiB", bytes(isw)),
            ("text with escapes", b"hello\x1b[2Jworld\n"), ("empty", b"")]


def build_image(parts):
    """The card image; returns it with the (start, size) of each entry. After
    the fixtures: a duplicate of the first entry, a part cut by the image's
    end, one wholly past it and one of a byte that starts at the end."""
    entries, body = [], {}
    sector = 17
    for _, data in parts:
        entries.append((sector, len(data)))
        body[sector] = data
        sector += (len(data) + 511) // 512 + 9  # never on a 4 KiB boundary
    entries.append(entries[0])  # a duplicate: a stream gives it in the same pass
    squash = parts[2][1]
    entries.append((sector, 64 * MiB))  # cut: holds a squashfs, then the image ends
    body[sector] = squash + bytes(4096)
    end = (sector * 512 + len(squash) + 4096 + 511) // 512 * 512
    entries.append((end // 512 + 8, 4096))  # wholly past the end
    entries.append((end // 512, 1))  # one byte, where the image ends
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(entries), 0, bytes(8))
    for start, size in entries:
        block += struct.pack("<IIII", start, size, 0, 0x00646461)
    with open(path("card.img"), "wb") as f:
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for start, data in body.items():
            f.seek(start * 512)
            f.write(data)
        f.truncate(end)
    return entries, end


def unescape(text):
    """blkid's udev values write unsafe bytes as \\xHH."""
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text.encode()).decode("utf-8", "replace")


def blkid(offset, size):
    """What `blkid -p` says of the bytes, keyed as partpeek's "content"."""
    r = subprocess.run(["blkid", "-p", "-o", "udev", "-O", str(offset), "-S", str(size),
                        path("card.img")], capture_output=True, text=True)
    v = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    want = {}
    for key, name in (("type", "ID_FS_TYPE"), ("usage", "ID_FS_USAGE"),
                      ("version", "ID_FS_VERSION"), ("label", "ID_FS_LABEL_ENC"),
                      ("uuid", "ID_FS_UUID_ENC")):
        if v.get(name):
            want[key] = unescape(v[name])
    if "ID_FS_AMBIVALENT" in v:
        want["candidates"] = [dict(zip(("usage", "type", "version"), c.split(":", 2)))
                              for c in v["ID_FS_AMBIVALENT"].split()]
    if "ID_PART_TABLE_TYPE" in v:
        want["partition_table"] = {"type": v["ID_PART_TABLE_TYPE"],
                                   "uuid": v["ID_PART_TABLE_UUID"]}
    return want


def partx(data):
    with open(path("part.bin"), "wb") as f:
        f.write(data)
    r = sh("partx", "-g", "-r", "-b", "-o", "NR,START,SECTORS,TYPE,UUID,NAME", "part.bin",
           text=True)
    rows = []
    for line in r.stdout.splitlines():
        nr, start, sectors, ptype, uuid, name = (line.split(" ", 5) + [""])[:6]
        row = {"number": int(nr), "offset": int(start) * 512, "size": int(sectors) * 512,
               "type": ptype, "name": name, "uuid": uuid}
        rows.append({k: v for k, v in row.items() if v != ""})
    return rows


def file_says(data):
    with open(path("part.bin"), "wb") as f:
        f.write(data)
    says = lambda *o: sh("file", "-b", "-P", "bytes=1048576", *o, "part.bin", env=C_LOCALE,
                         text=True).stdout.rstrip("\n")
    return says(), says("--mime-type")


def expect_named(name, content, image, offset, data, nested=False):
    """content against the field's tools on data, which lies at offset."""
    want = blkid(offset, len(data)) if data else {}
    got = {k: content[k] for k in ("type", "usage", "version", "label", "uuid")
           if k in content}
    want_sb = {k: want[k] for k in ("type", "usage", "version", "label", "uuid") if k in want}
    check(got == want_sb, f"{name}: superblock {got}, blkid {want_sb}")
    got_c = [{k: c[k] for k in ("usage", "type", "version") if k in c}
             for c in content.get("candidates", [])]
    check(got_c == want.get("candidates", []), f"{name}: candidates {got_c}")
    description, mime = file_says(data)
    check(content.get("description") == description,
          f"{name}: description {content.get('description')!r}, file {description!r}")
    # libmagic names an empty buffer application/x-empty; file(1) looks at the
    # empty file and says inode/x-empty.
    want_mime = "application/x-empty" if not data else mime
    check(content.get("mime") == want_mime, f"{name}: mime {content.get('mime')}, want {want_mime}")
    table = content.get("partition_table")
    check((table is None) == ("partition_table" not in want), f"{name}: table {table}")
    if table is None or "partition_table" not in want:
        return
    check({k: table[k] for k in ("type", "uuid")} == want["partition_table"],
          f"{name}: table {table}, blkid {want['partition_table']}")
    rows = [{k: v for k, v in p.items() if k != "content"} for p in table["partitions"]]
    check(rows == partx(data), f"{name}: partitions {rows}, partx {partx(data)}")
    for p in table["partitions"]:
        check(("content" in p) != nested, f"{name}: partition {p['number']} content key")
        if not nested and p["offset"] >= len(data):
            check(p["content"] is None, f"{name}: partition {p['number']} past the end: {p}")
        elif not nested:
            inner = data[p["offset"]:p["offset"] + p["size"]]
            expect_named(f"{name} partition {p['number']}", p["content"], image,
                         offset + p["offset"], inner, nested=True)


def holds_line(content):
    """The text report's summary, made from the JSON the same way."""
    if content is None:
        return "unknown"
    s = ""
    if "type" in content:
        s = content["type"] + (f" ({content['usage']})" if "usage" in content else "")
        s += f", label \"{content['label']}\"" if "label" in content else ""
        s += f", UUID {content['uuid']}" if "uuid" in content else ""
    elif "candidates" in content:
        s = "several signatures: " + ", ".join(f"{c['type']} ({c['usage']})"
                                               for c in content["candidates"])
    if "partition_table" in content:
        t = content["partition_table"]
        s += ("; " if s else "") + f"{t['type']} partition table, {len(t['partitions'])} partitions"
    return s or content.get("description", "unknown")


def write_card(name, layout):
    """A card image of parts (start sector, bytes)."""
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(layout), 0, bytes(8))
    for start, data in layout:
        block += struct.pack("<IIII", start, len(data), 0, 0x00646461)
    with open(path(name), "wb") as f:
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for start, data in layout:
            f.seek(start * 512)
            f.write(data)


def nested_fixtures():
    """A DOS disk with a Linux and a swap partition, and one whose 0xa5
    partition holds a BSD disklabel with two slices: the layouts whose
    slices libblkid reads at the part's start counted as a file offset."""
    sh("sfdisk", "-q", sized("swap.img", 32 * MiB), input=b"label: dos\n"
       b"start=2048, size=20480, type=83\nstart=22528, size=20480, type=82\n")
    sh("sfdisk", "-q", sized("bsd.img", 32 * MiB), input=b"label: dos\n"
       b"start=2048, size=20480, type=83\nstart=22528, size=40960, type=a5\n")
    # fdisk's nested BSD mode: slices a and e, typed 4.2BSD and swap.
    sh("fdisk", "bsd.img", input=b"b\ny\nn\na\n22528\n+5M\nn\ne\n34818\n+5M\n"
       b"t\na\n7\nt\ne\n1\nw\n")
    # A swap partition, for the view, and an extended one whose logical
    # partitions are found link by link.
    sh("sfdisk", "-q", sized("logical.img", 32 * MiB), input=b"label: dos\n"
       b"start=2048, size=8192, type=82\nstart=10240, size=40960, type=5\n"
       b"start=12288, size=8192, type=83\nstart=22528, size=8192, type=83\n"
       b"start=32768, size=8192, type=83\n")
    read = lambda name: open(path(name), "rb").read()
    return read("swap.img"), read("bsd.img"), read("logical.img")


def nested_layouts():
    """Each nested layout at an odd, a low and a far sector, in byte order so
    that a pipe reaches every part: the partitions are partx's on the part's
    own bytes, from a file and from a pipe."""
    swap, bsd, logical = nested_fixtures()
    check(len(partx(bsd)) == 4 and len(partx(swap)) == 2 and len(partx(logical)) == 5,
          f"fixtures: {partx(bsd)} {partx(logical)}")
    layout, sector = [], 17
    for data in (swap, bsd, logical) * 2:
        layout.append((sector, data))
        sector += len(data) // 512 + [983, 200001, 7][len(layout) % 3]
    write_card("nested.img", layout)
    image = open(path("nested.img"), "rb").read()
    for how, r in (("file", run(["-J", "--identify", "nested.img"])),
                   ("pipe", run(["-J", "--identify"], stdin=image))):
        check(r.returncode == 0 and r.stderr == b"", f"nested, {how}: {r.stderr!r}")
        for (start, data), part in zip(layout, json.loads(r.stdout)["parts"]):
            rows = [{k: v for k, v in p.items() if k != "content"}
                    for p in ((part["content"] or {}).get("partition_table") or {})
                    .get("partitions", [])]
            check(rows == partx(data), f"nested at sector {start}, {how}: {rows}")
    return len(layout)


def hostile_labels():
    """Labels that would fake a field or reorder the line: escaped in the
    text report, \\u escapes in JSON that decode to the same label."""
    labels = [b'r", UUID \\x1b', b"\xe2\x80\xae\x7f\xc2\x9babc"]
    layout = []
    for n, label in enumerate(labels):
        sh("mkfs.ext4", "-q", "-F", "-L", label, sized(f"label{n}.img", 2 * MiB))
        layout.append((17 + n * 8192, open(path(f"label{n}.img"), "rb").read()))
    write_card("labels.img", layout)
    text = run(["--identify", "labels.img"]).stdout
    for want in (b'label "r\\x22, UUID \\x5cx1b", UUID ',
                 b'label "\\xe2\\x80\\xae\\x7f\\xc2\\x9babc", UUID '):
        check(want in text, f"text report: {want!r} not in {text!r}")
    raw = run(["-J", "--identify", "labels.img"]).stdout
    for byte in (b"\x7f", b"\xc2\x9b", b"\xe2\x80\xae"):
        check(byte not in raw, f"JSON holds {byte!r} raw")
    check(b"\\u202e\\u007f\\u009babc" in raw, f"JSON escapes: {raw!r}")
    got = [p["content"]["label"].encode() for p in json.loads(raw)["parts"]]
    check(got == labels, f"JSON labels decode to {got!r}")


def too_many_to_keep():
    """A GPT of 16 partitions of 6 MiB through a pipe: a part's kept bytes
    stay within 64 MiB, the partitions past them go unnamed, and it says
    so; from the file every one is named."""
    sh("sfdisk", "-q", sized("many.img", 100 * MiB),
       input=b"label: gpt\n" + b"size=12288, type=L\n" * 16)
    write_card("many-card.img", [(17, open(path("many.img"), "rb").read())])
    image = open(path("many-card.img"), "rb").read()
    r = run(["-J", "--identify"], stdin=image)
    check(r.stderr == b"ERROR: Too many partitions to name from a stream\n",
          f"too many to keep: {r.stderr!r}")
    listed = json.loads(r.stdout)["parts"][0]["content"]["partition_table"]["partitions"]
    named = [p["content"] is not None for p in listed]
    check(len(listed) == 16 and 0 < sum(named) < 16 and named == sorted(named, reverse=True),
          f"too many to keep: named {named}")
    r = run(["-J", "--identify", "many-card.img"])
    listed = json.loads(r.stdout)["parts"][0]["content"]["partition_table"]["partitions"]
    check(r.stderr == b"" and all(p["content"] is not None for p in listed),
          f"from the file: {r.stderr!r}")


def run(args, stdin=None):
    return subprocess.run([PARTPEEK] + args, input=stdin, capture_output=True, cwd=SCRATCH)


def main():
    rng = random.Random(15)
    parts = fixtures(rng)
    entries, end = build_image(parts)
    image = open(path("card.img"), "rb").read()
    names = [n for n, _ in parts] + ["duplicate", "cut by the end", "past the end",
                                     "a byte at the end"]

    r = run(["-J", "--identify", "card.img"])
    check(r.returncode == 0 and r.stderr == b"", f"file: {r.returncode} {r.stderr!r}")
    r.stdout.decode("utf-8")  # strict: the document is UTF-8 whatever the labels hold
    jq = subprocess.run(["jq", "-c", ".parts[].content.type"], input=r.stdout, capture_output=True)
    check(jq.returncode == 0, f"jq cannot read the document: {jq.stderr!r}")
    from_file = json.loads(r.stdout)["parts"]

    for name, (start, size), part in zip(names, entries, from_file):
        offset = start * 512
        if name in ("past the end", "a byte at the end"):
            check(part["content"] is None, f"{name}: {part['content']}")
            continue
        data = image[offset:offset + size]
        check("content" in part and part["content"] is not None, f"{name}: not named")
        if part.get("content") is not None:
            expect_named(name, part["content"], image, offset, data)

    # The fixtures are what they are meant to be, so each comparison means something.
    kinds = {n: (p["content"] or {}).get("type") for n, p in zip(names, from_file)}
    for name, kind in (("ext4", "ext4"), ("vfat", "vfat"), ("squashfs", "squashfs"),
                       ("luks2 at 4 MiB", "crypto_LUKS"), ("isw in the last KiB", "isw_raid_member"),
                       ("cut by the end", "squashfs")):
        check(kinds[name] == kind, f"{name}: named {kinds[name]}, meant to be {kind}")
    gpt = from_file[names.index("gpt")]["content"]["partition_table"]["partitions"]
    check([p["content"].get("label") for p in gpt] == ["inner", "DATA"], f"gpt: {gpt}")
    mbr = from_file[names.index("mbr")]["content"]["partition_table"]["partitions"]
    check([(p["content"] or {}).get("type") for p in mbr] == [None, "squashfs", None] and
          mbr[2]["content"] is None, f"mbr: {mbr}")

    # Through a pipe: the same document, the duplicate entry had in the same pass.
    r = run(["-J", "--identify"], stdin=image)
    check(r.returncode == 0 and r.stderr == b"", f"pipe: {r.returncode} {r.stderr!r}")
    from_pipe = json.loads(r.stdout)["parts"]
    for name, a, b in zip(names, from_file, from_pipe):
        want = a["content"]
        check(b["content"] == want, f"{name} from a pipe: {b['content']}, want {want}")

    # The text report: one holds line before each part's blank line, with the
    # label's control characters and bytes that are not UTF-8 escaped.
    r = run(["--identify", "card.img"])
    blocks = r.stdout.decode("utf-8").split("\n\n")[:-1]
    for name, block, part in zip(names, blocks, from_file):
        last = block.split("\n")[-1]
        want = holds_line(part["content"])
        want = re.sub(r"[\x00-\x1f\x7f\x80-\x9f]",
                      lambda m: "\\x%02x" % ord(m.group()) if ord(m.group()) < 0x80
                      else "\\xc2\\x%02x" % ord(m.group()), want)
        if name == "luks2 at 4 MiB":
            want = want.replace("\ufffd\ufffd", "\\xff\\xfe").replace("\ufffd(", "\\xc3(")
            check("label \"\\x1b[31mred\\x1b[0m \\xff\\xfe bad \\xc3( \\xc2\\x9b end\"" in last,
                  f"{name}: {last!r}")
        check(last == "\tholds: " + want, f"{name}: {last!r}, want {want!r}")

    # Part bytes that follow their listing on standard output come from a
    # stream too late to name the part; they still arrive whole.
    r = run(["--identify", "-p", "0", "-o", "-"], stdin=image)
    listing = b"part 0:\n\tstart: 0x00002200 (17 / 0x00000011)\n\tsize : 16777216\n" \
              b"\t?????: 00000000\n\tholds: unknown\n\n"
    check(r.stdout == listing + parts[0][1], f"-o - from a pipe: {r.stdout[:200]!r}")

    nested = nested_layouts()
    hostile_labels()
    too_many_to_keep()
    return (f"{len(names)} parts named as blkid, partx and file name them, from a file and a "
            f"pipe; {nested} nested layouts at odd, low and far sectors; hostile labels")


if __name__ == "__main__":
    finish(main)
