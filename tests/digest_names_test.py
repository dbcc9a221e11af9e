#!/usr/bin/env python3
"""digest_names_test.py PARTPEEK: --digest takes every name and alias that
openssl list -digest-algorithms shows and openssl dgst takes, in any case,
and gives openssl dgst's value under the name as spelt, in lower case;
what openssl dgst refuses is an unknown digest; the null digest, which
gives no bytes whatever the input, is refused."""
import json
import re
import subprocess

from checks import PARTPEEK, check, finish, write_card


def listed_names():
    """Every name the list shows: legacy names and their aliases, and the
    provided algorithms' names (object identifiers left out: no one types
    them)."""
    text = subprocess.run(["openssl", "list", "-digest-algorithms"], capture_output=True,
                          text=True, check=True).stdout
    names = set()
    for line in text.splitlines():
        line = re.sub(r"@ \S+$", "", line).strip(" {}")
        for name in re.split(r", | => ", line.replace("{ ", "").replace(" }", "")):
            if name and not name.endswith(":") and not re.fullmatch(r"[0-9.]+", name):
                names.add(name)
    return sorted(names)


def main():
    image = write_card("d.img", [(16, 3000)], 16 * 512 + 3000)
    with open(image, "r+b") as f:
        f.seek(16 * 512)
        f.write(bytes(range(256)) * 11)
    part = open(image, "rb").read()[16 * 512:16 * 512 + 3000]
    taken = refused = 0
    for name in listed_names():
        dgst = subprocess.run(["openssl", "dgst", "-" + name], input=part, capture_output=True)
        r = subprocess.run([PARTPEEK, "-J", "--digest=" + name, image], capture_output=True)
        if name.lower() == "null":
            check((r.returncode, r.stderr) == (1, b"ERROR: Empty digest: null\n"),
                  f"{name}: {r.returncode} {r.stderr!r}")
            refused += 1
        elif dgst.returncode != 0:
            check((r.returncode, r.stderr) == (1, f"ERROR: Unknown digest: {name.lower()}\n"
                                               .encode()), f"{name}: {r.returncode} {r.stderr!r}")
            refused += 1
        else:
            want = dgst.stdout.decode().rsplit("= ", 1)[1].strip()
            got = json.loads(r.stdout)["parts"][0] if r.returncode == 0 else {}
            check(got.get(name.lower()) == want and want,
                  f"{name}: {r.returncode} {r.stderr!r} {got}, want {want}")
            taken += 1
    # Case does not matter to the name, and the key is the name as spelt.
    r = subprocess.run([PARTPEEK, "-J", "--digest=Sha256WithRSAEncryption,RSA-SHA256,sha256",
                        image], capture_output=True)
    got = json.loads(r.stdout)["parts"][0] if r.returncode == 0 else {}
    values = {got.get(k) for k in ("sha256withrsaencryption", "rsa-sha256", "sha256")}
    check(len(values) == 1 and None not in values, f"aliases: {r.stderr!r} {got}")
    check(taken > 40 and refused >= 2, f"{taken} names taken, {refused} refused")
    return f"{taken} names taken as openssl dgst takes them, {refused} refused"


if __name__ == "__main__":
    finish(main)
