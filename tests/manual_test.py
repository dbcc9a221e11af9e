#!/usr/bin/env python3
"""manual_test.py PARTPEEK MAKE_IMAGE: the manual tells the truth. The options
the parser knows (src/partpeek.cpp's table and letters) are those --help,
the man page's SYNOPSIS and OPTIONS and the bash completion give, each with
its value as the parser takes it, and the reverse; so are the words --color
and --sandbox take. Every message the source can print is in DIAGNOSTICS,
and every ERROR and WARNING there is in the source. Each example of
EXAMPLES, and each of README's common jobs, runs on a made image and gives
what it shows; so does LAYOUT's map in a pipe."""
import fnmatch
import os
import re
import shlex
import shutil
import subprocess
import sys

from checks import PARTPEEK, SCRATCH, check, finish

MAKE_IMAGE = os.path.abspath(sys.argv[2])
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
MAN = open(os.path.join(TOP, "docs", "partpeek.1")).read()
COMPLETION = os.path.join(TOP, "docs", "bash-completion", "partpeek")
MiB = 1 << 20


def source(name):
    return open(os.path.join(TOP, "src", name)).read()


# The source, read as far as the claims need.

def parser_options():
    """{option: kind}: kind is 'none', 'required' or 'optional'; short
    options as -x, long ones as --name; and {long: short} where a long
    option stands for a letter."""
    text = source("partpeek.cpp")
    letters = re.search(r'getopt_long\(argc, argv, "\+?([^"]*)"', text).group(1)
    options, pairs = {}, {}
    for m in re.finditer(r"(.)(:?)", letters):
        options["-" + m.group(1)] = "required" if m.group(2) else "none"
    table = text[text.index("long_options[] = {"):]
    table = table[:table.index("};")]
    kinds = {"no_argument": "none", "required_argument": "required",
             "optional_argument": "optional"}
    for name, kind, val in re.findall(r'\{"([^"]+)", (\w+), nullptr, (\S+)\}', table):
        options["--" + name] = kinds[kind]
        if val.startswith("'"):
            pairs["--" + name] = "-" + val.strip("'")
    return options, pairs


def parser_words(option):
    """The words the parser takes for an option's value: those its case
    compares optarg with."""
    text = source("partpeek.cpp")
    case = text[text.index(f"case opt_{option}:"):]
    case = case[:case.index("\tcase ", 1)]
    return set(re.findall(r'strcmp\(optarg, "([^"]+)"\)', case))


def tokens(text):
    """C++ text as string literals (adjacent ones joined) and the rest, one
    token of punctuation or one word at a time; comments and preprocessor
    lines left out."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"^\s*#[^\n]*", "", text, flags=re.M)
    out = []
    for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"|(\'(?:[^\'\\\n]|\\.)+\'|\w+|\S)', text):
        if m.group(1) is not None:
            if out and out[-1][0] == "str":
                out[-1] = ("str", out[-1][1] + m.group(1))
            else:
                out.append(("str", m.group(1)))
        else:
            out.append(("op", m.group(2)))
    return out


def chain(toks, k):
    """The text a literal at k starts, with what is added to it: other
    literals as they are, anything else as *. Returns the text and the
    index past it."""
    text = toks[k][1]
    k += 1
    while True:
        j = k
        while j < len(toks) and toks[j] == ("op", ")"):
            j += 1
        if j >= len(toks) or toks[j] != ("op", "+"):
            return text, k
        k = j + 1
        if toks[k][0] == "str":
            text += toks[k][1]
            k += 1
            continue
        depth = 0
        while k < len(toks) and not (depth == 0 and toks[k][1] in "+),;" and toks[k][0] == "op"):
            depth += toks[k][1] in "([{" and toks[k][0] == "op"
            depth -= toks[k][1] in ")]}" and toks[k][0] == "op"
            k += 1
        text += "*"


def as_pattern(text):
    """A message with its values as *: printf conversions, and the parts
    added at run time; escapes undone, the newline off its end."""
    text = re.sub(r"%[-+ #0]*\d*(\.\d+)?(hh|h|ll|l|z|j|t)?[diouxXscp]", "*", text)
    text = text.replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\").strip("\n")
    return re.sub(r"\*+", "*", re.sub(r"\s+", " ", text))


def source_messages():
    """(messages, decoder texts): the ERROR and WARNING lines of every source
    file, and the texts the decoders give of their own."""
    messages, decoder = set(), set()
    for name in sorted(os.listdir(os.path.join(TOP, "src"))):
        if not name.endswith((".cpp", ".hpp")):
            continue
        toks = tokens(source(name))
        own = name in ("decode.cpp", "xz_decode.cpp", "gzip_check.cpp", "zstd_frames.cpp")
        k = 0
        while k < len(toks):
            kind, text = toks[k]
            after_plus = k > 0 and toks[k - 1] == ("op", "+")
            if kind == "str" and not after_plus and (
                    text.startswith(("ERROR: ", "WARNING: ")) or
                    (own and " " in text and re.search("[a-z]", text))):
                text, k = chain(toks, k)
                (messages if text.startswith(("ERROR", "WARNING")) else decoder).add(
                    as_pattern(text))
                continue
            k += 1
    return messages, decoder


# The man page, read as it renders.

def section(name):
    text = MAN[MAN.index(f"\n.SH {name}\n") + len(name) + 5:]
    return text[:text.index("\n.SH ")]


def roff_words(args):
    return [a.strip('"') for a in re.findall(r'"[^"]*"|\S+', args)]


def roff_line(line, italic="*"):
    """One line of the page as text, italic words as italic (a function of
    the italic text) where given, * otherwise."""
    mark = (lambda t: re.sub(r"\S+(\s+\S+)*", "*", t)) if italic == "*" else italic
    line = line.replace("\\\\", "\0")
    m = re.match(r"\.(B|I|BI|IB|BR|RB|IR|RI|SM|TP|TQ|PP|IP|EX|EE|TH|SH|SS)\b ?(.*)", line)
    if m and m.group(1) in ("B", "I", "BI", "IB", "BR", "RB", "IR", "RI"):
        fonts = m.group(1) * 2 if len(m.group(1)) == 1 else m.group(1)
        words = roff_words(m.group(2))
        if len(m.group(1)) == 1:
            words = [" ".join(words)]
        line = "".join(mark(w) if fonts[k % 2] == "I" else w for k, w in enumerate(words))
    elif m:
        line = ""
    line = re.sub(r"\\fI(.*?)\\f[RPB]", lambda m: mark(m.group(1)), line)
    for roff, text in (("\\fB", ""), ("\\fR", ""), ("\\fP", ""), ("\\-", "-"), ("\\&", ""),
                       ("\\(lq", "\u201c"), ("\\(rq", "\u201d"), ("\\(aq", "'"), ("\\e", "\\"),
                       ("\\(mu", "x"), ("\\ ", " "), ("\0", "\\")):
        line = line.replace(roff, text)
    return line


def tags(text):
    """Each tag of a .TP list, and of the .TQ lines that follow it."""
    lines = text.split("\n")
    return [lines[k + 1] for k in range(len(lines) - 1) if lines[k] in (".TP", ".TQ")]


def normal(text):
    return re.sub(r"\*+", "*", re.sub(r"\s+", " ", text)).strip()


def man_options():
    """{option: kind} of OPTIONS, and {long: short} of its paired tags."""
    options, pairs = {}, {}
    for tag in tags(section("OPTIONS")):
        text = roff_line(tag, italic=lambda t: t)
        names = re.findall(r"(?<![\w-])(--?[A-Za-z?][\w-]*)(\[=|=)?", text)
        for name, value in names:
            options[name] = {"": "none", "=": "required", "[=": "optional"}[value]
            if value == "" and name.startswith("-") and not name.startswith("--"):
                options[name] = "required" if re.search(re.escape(name) + r" \w", text) \
                    else "none"
        longs = [n for n, _ in names if n.startswith("--")]
        shorts = [n for n, _ in names if not n.startswith("--")]
        if longs and shorts:
            pairs[longs[0]] = shorts[0]
    return options, pairs


def synopsis_options():
    text = " ".join(roff_line(l, italic=lambda t: t) for l in section("SYNOPSIS").split("\n"))
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z?][\w-]*)", text))


def help_options():
    out = subprocess.run([PARTPEEK, "--help"], capture_output=True, text=True).stdout
    options, pairs = {}, {}
    for line in out.splitlines():
        m = re.match(r"\s+(?:(-[^-\s])(?: (\S+))?(?:, |\s{2,}|$))?(?:(--[\w-]+)(\[=\S+\]|=\S+)?)?",
                     line)
        if not m or not (m.group(1) or m.group(3)):
            continue
        short, short_value, long, value = m.groups()
        if long:
            options[long] = "optional" if value and value.startswith("[") else \
                "required" if value else "none"
        if short:
            options[short] = options.get(long, "required" if short_value else "none")
            if long:
                pairs[long] = short
    return options, pairs


def completion(*words):
    """What the completion offers for a line, its last word being completed."""
    script = (f'source "{COMPLETION}"; COMP_WORDS=(partpeek {" ".join(map(shlex.quote, words))}); '
              'COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _partpeek; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=SCRATCH)
    return set(out.stdout.split())


def options_agree():
    parsed, parsed_pairs = parser_options()
    shown = {"--help": help_options(), "OPTIONS": man_options()}
    for where, (options, pairs) in shown.items():
        check(options == parsed, f"{where} gives options {sorted(options.items())}, the parser "
                                 f"knows {sorted(parsed.items())}")
        check(pairs == parsed_pairs, f"{where} pairs {pairs}, the parser {parsed_pairs}")
    # SYNOPSIS names each option once, by a name of its own.
    synopsis = synopsis_options()
    missing = [o for o in parsed if o not in synopsis and parsed_pairs.get(o) not in synopsis and
               o not in (parsed_pairs.get(l) for l in synopsis)]
    check(not missing and synopsis <= set(parsed),
          f"SYNOPSIS lacks {missing}, or names what the parser does not know: {synopsis}")
    offered = completion("-")
    want = {o + ("=" if o.startswith("--") and kind != "none" else "")
            for o, kind in parsed.items()}
    check(offered == want, f"the completion offers {sorted(offered)}, want {sorted(want)}")
    # The words an option's value may be, everywhere.
    entries = section("OPTIONS").split("\n.TP\n")
    for option in ("color", "sandbox"):
        words = parser_words(option)
        check(len(words) >= 3, f"--{option} takes {words}")
        offered = completion(f"--{option}", "=", "")
        check(offered == words, f"the completion offers {offered} for --{option}, the parser "
                                f"takes {words}")
        entry = next(e for e in entries if e.startswith(f".BI \\-\\-{option}"))
        said = set(re.findall(r"[\w-]+", " ".join(roff_line(l) for l in entry.split("\n"))))
        check(words <= said, f"OPTIONS does not say --{option} takes {words - said}")
    return len(parsed)


def messages_agree():
    messages, decoder = source_messages()
    diagnostics = section("DIAGNOSTICS")
    tagged = {normal(roff_line(t)) for t in tags(diagnostics)}
    prose = " ".join(roff_line(l) for l in diagnostics.split("\n"))
    quoted = {normal(q) for q in re.findall("\u201c(.*?)\u201d", prose)}
    for m in sorted(messages):
        check(m in tagged, f"DIAGNOSTICS has no entry for {m!r}")
    for t in sorted(decoder):
        check(t in quoted or "WARNING: " + t in tagged, f"DIAGNOSTICS does not name {t!r}")
    for t in sorted(tagged):
        if t.startswith(("ERROR", "WARNING")):
            check(t in messages or ("WARNING: *" in messages and t[9:] in decoder),
                  f"DIAGNOSTICS names {t!r}, which the source never prints")
    check(len(messages) > 20 and len(decoder) > 5, f"{len(messages)} messages, {decoder}")
    return len(messages) + len(decoder)


# The examples, run.

def write_card(name, parts, length):
    """A card image: parts (start sector, size, bytes or None) over a sparse
    file of length bytes."""
    block = b"PHOENIX_CARD_IMG" + bytes([0, 1, 0, 0, len(parts), 0, 0, 0]) + bytes(8)
    for start, size, _ in parts:
        block += start.to_bytes(4, "little") + size.to_bytes(4, "little") + bytes(4) + \
            (0x00646461).to_bytes(4, "little")
    with open(os.path.join(SCRATCH, name), "wb") as f:
        f.truncate(length)
        f.seek(7168)
        f.write(block.ljust(1024, b"\0"))
        for start, _, data in parts:
            if data:
                f.seek(start * 512)
                f.write(data)


def run_shown(command, shown, what, exact):
    """Runs a shell command line in the scratch directory; its output must be
    what is shown, ... standing for any lines, where exact; else it must
    only succeed in silence on standard error."""
    env = dict(os.environ, PATH=os.path.dirname(PARTPEEK) + ":" + os.environ["PATH"])
    env.pop("COLUMNS", None)
    r = subprocess.run(["bash", "-c", command], capture_output=True, text=True, cwd=SCRATCH,
                       env=env)
    check(r.returncode == 0 and r.stderr == "", f"{what}: {command}: status {r.returncode}, "
                                                f"{r.stderr!r}")
    if exact:
        pattern = "".join(".*" if l == "..." else re.escape(l + "\n") for l in shown)
        check(re.fullmatch(pattern, r.stdout, re.S),
              f"{what}: {command} gave\n{r.stdout}\nnot what is shown:\n" + "\n".join(shown))


def commands(lines):
    """(command, the lines shown after it) for each $ line."""
    out = []
    for line in lines:
        if line.startswith("$ "):
            out.append((re.sub(r"\s+# .*$", "", line[2:]), []))
        elif out:
            out[-1][1].append(line)
    return out


def examples_run():
    ext4 = os.path.join(SCRATCH, "rootfs")
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "rootfs", ext4, "32M"], check=True,
                   capture_output=True)
    write_card("card.img", [(16, 4096, b"boot\n" * 800), (20480, 32 * MiB, None),
                            (100, 2000, b"env\n" * 500)], 0xa00000 + 32 * MiB)
    with open(os.path.join(SCRATCH, "card.img"), "r+b") as f:
        f.seek(0xa00000)
        f.write(open(ext4, "rb").read())
    subprocess.run("xz -1 -T2 -k card.img && zip -q firmware.zip card.img && mkdir out",
                   shell=True, check=True, cwd=SCRATCH)
    ran = 0
    # The man page's: a block with $ lines shows what they print.
    for block in re.findall(r"\n\.EX\n(.*?)\n\.EE", section("EXAMPLES"), re.S):
        lines = [roff_line(l) for l in block.split("\n")]
        pairs = commands(lines) if lines[0].startswith("$ ") else [("\n".join(lines), None)]
        for command, shown in pairs:
            if command.split()[0] != "partpeek":
                continue  # mount, which the example is for
            run_shown(command, shown, "EXAMPLES", shown is not None)
            ran += 1
    # README's, from the build directory it names, where the demo image is.
    shutil.rmtree(os.path.join(SCRATCH, "out"))
    subprocess.run([MAKE_IMAGE, "demo.img"], check=True, cwd=SCRATCH)
    subprocess.run("xz -k -c demo.img > card.img.xz", shell=True, check=True, cwd=SCRATCH)
    readme = open(os.path.join(TOP, "README.md")).read()
    jobs = readme[readme.index("## Common jobs"):]
    jobs = re.search(r"\n\n((?:    .*\n|\n)+)", jobs).group(1)
    for command, shown in commands([l[4:] for l in jobs.rstrip("\n").split("\n")]):
        # A mount a job makes, it takes down.
        if "partpeek" in command or command.startswith("fusermount3"):
            run_shown(command, shown, "README", True)
            ran += 1
    # LAYOUT's map in a pipe: one part of 768 KiB at sector 16, 1 MiB in all.
    write_card("layout.img", [(16, 768 << 10, None)], MiB)
    shown = re.search(r"\nIn a pipe.*?\n\.EX\n(.*?)\n\.EE", section("LAYOUT"), re.S).group(1)
    run_shown("partpeek --map layout.img", shown.split("\n"), "LAYOUT", True)
    check(ran >= 15, f"{ran} examples run")
    return ran + 1


def main():
    options = options_agree()
    messages = messages_agree()
    examples = examples_run()
    return (f"{options} options, {messages} messages and {examples} examples as the manual "
            "gives them")


if __name__ == "__main__":
    finish(main)
