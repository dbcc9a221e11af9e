#!/usr/bin/env python3
"""layout_test.py PARTPEEK: --check names every problem of a table and sets
the status, --map shows where every byte lies. Both are held against a
byte-by-byte account made here of who owns each byte, for layouts with
overlaps of every kind, the header block covered, parts past the end,
hidden entries, a count above 62 and parts of size 0, from a file, a pipe
and a compressed file; the map's text in a pipe and on a terminal (tmux)
at 40 and 200 columns."""
import json
import os
import subprocess
import time

from checks import PARTPEEK, SCRATCH, check, finish, write_card

HEADER = (7168, 8192)


def write(name, parts, length, hidden=(), count=None):
    write_card(name, list(parts) + list(hidden), length, len(parts) if count is None else count)


def account(parts, length):
    """Rows (offset, size, kind, parts) from who owns each byte."""
    end = max([length] + [s * 512 + n for s, n in parts if n])
    rows = []
    for at in range(end):
        owners = tuple(i for i, (s, n) in enumerate(parts) if n and s * 512 <= at < s * 512 + n)
        header = HEADER[0] <= at < HEADER[1]
        if at >= length:
            if not owners:
                continue
            kind = "past_end"
        elif len(owners) + header > 1:
            kind = "overlap"
        elif header:
            kind = "header"
        elif owners:
            kind = "part"
        else:
            kind = "before_header" if at < HEADER[0] else "unused"
        # The header block's bytes are a row of their own, whatever owns them.
        same_side = rows and (HEADER[0] <= rows[-1][0] < HEADER[1]) == header
        if (rows and rows[-1][2:] == [kind, list(owners)] and rows[-1][0] + rows[-1][1] == at
                and same_side):
            rows[-1][1] += 1
        else:
            rows.append([at, 1, kind, list(owners)])
    return [{"offset": o, "size": n, "kind": k, "parts": p} for o, n, k, p in rows]


def problems_of(parts, length, hidden, count):
    want = []
    if count > 62:
        want.append({"kind": "truncated_table", "parts": [], "offset": 8192,
                     "size": (count - 62) * 16})
    for i, (s, n) in enumerate(parts):
        a, b = s * 512, s * 512 + n
        if n and a < HEADER[1] and b > HEADER[0]:
            lo = max(a, HEADER[0])
            want.append({"kind": "header", "parts": [i], "offset": lo,
                         "size": min(b, HEADER[1]) - lo})
        if n and b > length:
            want.append({"kind": "past_end", "parts": [i], "offset": max(a, length),
                         "size": b - max(a, length)})
    for k, (s, n) in enumerate(hidden):
        want.append({"kind": "hidden_entry", "entries": [len(parts) + k], "offset": s * 512,
                     "size": n})
    for i, (s, n) in enumerate(parts):
        for j in range(i + 1, len(parts)):
            t, m = parts[j]
            lo, hi = max(s * 512, t * 512), min(s * 512 + n, t * 512 + m)
            if n and m and hi > lo:
                want.append({"kind": "overlap", "parts": [i, j], "offset": lo, "size": hi - lo})
    return want


def run(args, stdin=None, name=None):
    r = subprocess.run([PARTPEEK] + args + ([name] if name else []), input=stdin,
                       capture_output=True, cwd=SCRATCH)
    return r.returncode, r.stdout, r.stderr.decode()


LAYOUTS = {
    "sound": ([(16, 5000), (40, 1024), (100, 0)], 60000, ()),
    "overlapping": ([(16, 4096), (20, 4096), (30, 10000), (32, 1000), (30, 10000)], 40000, ()),
    "header and past the end": ([(10, 4000), (60, 9000), (200, 512)], 36000, ()),
    "header covered by a later part": ([(64, 1000), (12, 2048)], 40000, ()),
    "overlap across the header": ([(10, 4096), (12, 4096)], 40000, ()),
    "hidden entries": ([(16, 512)], 20000, [(50, 512), (0, 0), (70, 3)]),
}


def main():
    for name, (parts, length, hidden) in LAYOUTS.items():
        # Hidden entries lie past the count; an all-zero entry is no problem.
        write("card.img", parts, length, hidden)
        want_hidden = [(s, n) for s, n in hidden if (s, n) != (0, 0)]
        want_problems = problems_of(parts, length, want_hidden, len(parts))
        # The zero entry sits between the two others: renumber.
        for p in want_problems:
            if p["kind"] == "hidden_entry":
                p["entries"] = [len(parts) + list(hidden).index((p["offset"] // 512, p["size"]))]
        want_map = account(parts, length)
        image = open(os.path.join(SCRATCH, "card.img"), "rb").read()
        subprocess.run(["gzip", "-kf", "card.img"], check=True, cwd=SCRATCH)
        for how, stdin, arg in (("file", None, "card.img"), ("pipe", image, None),
                                ("gzip", None, "card.img.gz")):
            status, out, err = run(["-J", "--check", "--map"], stdin, arg)
            doc = json.loads(out)
            what = f"{name}, {how}"
            check(status == (2 if want_problems else 0), f"{what}: status {status}")
            check(doc["problems"] == want_problems, f"{what}: problems {doc['problems']}")
            check(doc["layout"] == want_map, f"{what}: layout {doc['layout']}")
            check("parts" not in doc, f"{what}: the map replaces the parts")
            lines = err.splitlines()
            check(len(lines) == len(want_problems) and all(
                l.startswith("WARNING: ") for l in lines), f"{what}: stderr {err!r}")
            for p in want_problems:
                if p["kind"] == "header":
                    line = (f"WARNING: Part {p['parts'][0]} covers the header block: "
                            f"{p['size']} bytes from byte {p['offset']}")
                    check(line in lines, f"{what}: {line!r} not in {lines}")
        # Without --check and --map, nothing changes.
        check(run(["-J"], None, "card.img")[0] == 0, f"{name}: plain status")

    # A count above 62: the old line stays, the problem counts.
    write("many.img", [(16 + i, 1) for i in range(62)], 20000, count=70)
    status, out, err = run(["-q", "--check"], None, "many.img")
    check(status == 2 and err.startswith("ERROR: Part table truncated to 62 entries\n"),
          f"count above 62: {status} {err[:200]!r}")

    # A stream that begins with the header block never held what came before.
    parts, length, _ = LAYOUTS["sound"]
    write("card.img", parts, length)
    tail = open(os.path.join(SCRATCH, "card.img"), "rb").read()[HEADER[0]:]
    status, out, err = run(["-J", "--map"], tail)
    kinds = [r["kind"] for r in json.loads(out)["layout"]]
    check(status == 0 and kinds[:2] == ["header", "part"], f"header first: {status} {kinds}")
    status, out, err = run(["--map"], tail)
    check(out.decode().startswith("0x00000001c00  0x00000002000"),
          f"header first, text: {out[:80]!r}")

    # Text, in a pipe: ASCII bars, one row per stretch, the status.
    parts, length, _ = LAYOUTS["overlapping"]
    write("card.img", parts, length)
    status, out, err = run(["--map"], None, "card.img")
    rows = out.decode().splitlines()
    check(len(rows) == len(account(parts, length)), f"text rows: {rows}")
    check(all("#" in r and len(r) <= 80 for r in rows) and "\u2588" not in out.decode()
          and "\033" not in out.decode(), f"text in a pipe: {rows}")
    check(rows[0].startswith("0x00000000000  0x00000001c00     7.0 KiB  #"),
          f"first row {rows[0]!r}")

    # On a terminal: block characters, bars that fit the width.
    for width in (40, 200):
        session = f"pp{os.getpid()}{width}"
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", str(width), "-y", "50",
                        f"cd {SCRATCH} && {PARTPEEK} --map card.img; sleep 5"], check=True)
        time.sleep(0.5)
        screen = subprocess.run(["tmux", "capture-pane", "-p", "-J", "-t", session],
                                capture_output=True, text=True).stdout
        subprocess.run(["tmux", "kill-session", "-t", session])
        shown = [l for l in screen.splitlines() if l.startswith("0x")]
        check(len(shown) == len(rows), f"terminal at {width}: {screen!r}")
        check(all(any(c in l for c in "\u2588\u258f\u258e\u258d\u258c\u258b\u258a\u2589")
                  for l in shown), f"terminal at {width}: no blocks: {shown}")
        if width == 200:
            check(all(len(l) <= width for l in shown), f"terminal at 200: {shown}")
    return f"{len(LAYOUTS)} layouts checked and mapped from a file, a pipe and a gzip"


if __name__ == "__main__":
    finish(main)
