#!/usr/bin/env python3
"""map_view_test.py PARTPEEK: the map on a terminal (tmux) at 40, 80, 120
and 200 columns, for a 3-part image, 62 parts of 512 B to 4 GiB, an entry
at sector 0xFFFFFFFF and parts over the header block: no line wider than
the pane, the strip exactly as wide, every part's symbol in it, the bars
starting in one column in every row, and the screen as the fixtures in
tests/fixtures/map hold it, and at 80 columns a card's as docs/map-example.txt
holds it (UPDATE_FIXTURES=1 rewrites them, on purpose only). Colour: on a terminal by default, never with NO_COLOR, TERM=dumb
or --color=never; in a pipe only with --color=always. In a pipe, rows as wide
as COLUMNS says, from 40 to 1000, else 80."""
import os
import re
import subprocess
import time

from checks import PARTPEEK, SCRATCH, check, finish, write_card

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "map")
SYMBOLS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
BLOCKS = "\u2588\u258f\u258e\u258d\u258c\u258b\u258a\u2589\u22ef"
MiB = 1 << 20


def images():
    sizes = [min(512 << (i % 24), 0xFFFFFFFF) for i in range(62)]
    many, sector = [], 16
    for size in sizes:
        many.append((sector, size))
        sector += (size + 511) // 512
    # As cards are laid out: small boot parts, then larger ones on MiB bounds.
    example, at = [], 2048
    for size in (256 << 10, 128 << 10, 16 * MiB, 32 * MiB, 1536 * MiB, 512 * MiB):
        example.append((at, size))
        at += (size + MiB - 1) // MiB * 2048
    return {
        "example": (example, at * 512 + 8 * MiB),
        "three": ([(16, 300000), (1000, 2 * MiB), (6000, 500000)], 6000 * 512 + 510000),
        "sixty-two": (many, sector * 512),
        "far": ([(16, MiB), (2100, 2 * MiB), (0xFFFFFFFF, 4096)], 4 * MiB),
        "header": ([(6, 4096), (14, 2048), (16, 100000), (10, 1024)], MiB),
    }


SESSIONS = iter(range(1 << 30))
# A server of the test's own, kept up by a session of its own: a server whose
# last session ends exits, and a session started meanwhile fails.
TMUX = ["tmux", "-L", f"partpeek-map-{os.getpid()}"]


def screen(width, args, env=""):
    """The pane's text after the run, its colours as escapes."""
    session = f"pp{os.getpid()}n{next(SESSIONS)}"
    subprocess.run(TMUX + ["new-session", "-d", "-s", session, "-x", str(width), "-y", "80",
                    f"cd {SCRATCH} && {env} {PARTPEEK} {args}; sleep 30"], check=True)
    shown, deadline = "", time.time() + 10
    while time.time() < deadline:  # until the last row is drawn and stays
        time.sleep(0.3)
        now = subprocess.run(TMUX + ["capture-pane", "-p", "-e", "-t", session],
                             capture_output=True, text=True).stdout
        if now == shown and now.strip():
            break
        shown = now
    subprocess.run(TMUX + ["kill-session", "-t", session])
    return shown.rstrip("\n").split("\n")


def plain(lines):
    return [re.sub(r"\x1b\[[0-9;]*m", "", l).rstrip() for l in lines]


def main():
    subprocess.run(TMUX + ["new-session", "-d", "-s", "keep", "sleep 600"], check=True)
    try:
        return maps()
    finally:
        subprocess.run(TMUX + ["kill-server"])


def maps():
    checked = 0
    for name, (parts, length) in images().items():
        write_card(name + ".img", parts, length)
        for width in (40, 80, 120, 200):
            what = f"{name} at {width}"
            lines = plain(screen(width, f"--map {name}.img"))
            lines = [l for l in lines if l]
            rows = [l for l in lines if l.startswith("0x")]
            strip = lines[:lines.index(rows[0])]
            check(all(len(l) <= width for l in lines), f"{what}: a line wider than the pane")
            # Without colour every column of the strip shows its symbol.
            bare = [l for l in plain(screen(width, f"--color=never --map {name}.img")) if l]
            legend = next(k for k, l in enumerate(bare) if re.match(r"(0(-\w)? parts? |= )", l))
            lines_of_strip = bare[:legend]
            check(1 <= legend <= 2, f"{what}: a strip of {legend} lines")
            check(lines_of_strip and all(len(l) == width for l in lines_of_strip),
                  f"{what}: strip {[len(l) for l in lines_of_strip]} wide")
            shown = "".join(lines_of_strip)
            missing = [i for i in range(len(parts)) if SYMBOLS[i] not in shown]
            check(not missing, f"{what}: parts {missing} not in the strip {shown!r}")
            starts = {min(l.find(c) for c in BLOCKS if c in l) for l in rows}
            check(len(starts) == 1, f"{what}: bars start at {sorted(starts)}")
            fixture = os.path.join(FIXTURES, f"{name}-{width}.txt")
            if name == "example":  # the README shows it
                if width != 80:
                    continue
                fixture = os.path.join(os.path.dirname(FIXTURES), "..", "..", "docs",
                                       "map-example.txt")
            text = "\n".join(lines) + "\n"
            if os.environ.get("UPDATE_FIXTURES"):
                with open(fixture, "w") as f:
                    f.write(text)
            want = open(fixture).read() if os.path.exists(fixture) else None
            check(text == want, f"{what}: the screen is not {fixture}:\n{text}")
            checked += 1

    readme = open(os.path.join(os.path.dirname(FIXTURES), "..", "..", "README.md")).read()
    example = open(os.path.join(os.path.dirname(FIXTURES), "..", "..", "docs",
                                "map-example.txt")).read()
    check("".join("    " + l + "\n" for l in example.splitlines()) in readme,
          "README.md does not show docs/map-example.txt as it stands")

    # Colour: escapes on a terminal by default, none where declined.
    for env, args, colour in (("", "", True), ("NO_COLOR=1", "", False),
                              ("TERM=dumb", "", False), ("", "--color=never", False),
                              ("NO_COLOR=", "", True)):
        raw = "\n".join(screen(80, f"{args} --map three.img", env))
        check(("\x1b[" in raw) == colour, f"{env} {args}: colour {not colour}")
    for args, colour in ((["--color=always"], True), ([], False), (["--color"], True),
                         (["--color=auto"], False)):
        out = subprocess.run([PARTPEEK, "--map"] + args + ["three.img"], capture_output=True,
                             cwd=SCRATCH).stdout
        check((b"\x1b[" in out) == colour, f"pipe {args}: colour {not colour}")
    # In a pipe the rows take COLUMNS where it is a width they can be drawn in.
    for columns, width in (("40", 40), ("132", 132), ("1000", 1000), ("39", 80), ("1001", 80),
                           ("", 80), ("12x", 80), (" 60", 80), (None, 80)):
        env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        if columns is not None:
            env["COLUMNS"] = columns
        rows = subprocess.run([PARTPEEK, "--map", "far.img"], capture_output=True, cwd=SCRATCH,
                              env=env, text=True).stdout.splitlines()
        widest = max(len(r) for r in rows)  # the labels' room is cut short at 40
        check(width - 3 <= widest <= width and all(r.startswith("0x") for r in rows),
              f"COLUMNS={columns}: rows {[len(r) for r in rows]} wide, want {width}")
    bad = subprocess.run([PARTPEEK, "--color=sometimes", "three.img"], capture_output=True)
    check((bad.returncode, bad.stderr) == (1, b"ERROR: --color takes auto, always or never\n"),
          f"--color=sometimes: {bad.returncode} {bad.stderr!r}")
    return f"{checked} maps on a terminal as their fixtures; colour where asked only"


if __name__ == "__main__":
    finish(main)
