"""What the Python tests share: the tool under test (the first argument), a
scratch directory, failures gathered by check, a card image's header block,
and the end of a run."""
import os
import shutil
import struct
import sys
import tempfile

PARTPEEK = os.path.abspath(sys.argv[1])
SCRATCH = tempfile.mkdtemp()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def write_card(name, entries, length, count=None):
    """Writes SCRATCH/name: length bytes, zeros (holes) but for the header
    block at 7168, which lists entries, (start sector, size) each, with the
    usual signature (an entry (0, 0) is all zeros: no entry at all), and
    count as the part count (by default, as many as there are entries);
    entries past the block's 62 are cut. Returns the file's path."""
    block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 0, len(entries) if count is None
                                              else count, 0, bytes(8))
    for start, size in entries:
        sig = 0 if (start, size) == (0, 0) else 0x00646461
        block += struct.pack("<IIII", start, size, 0, sig)
    path = os.path.join(SCRATCH, name)
    with open(path, "wb") as f:
        f.truncate(length)
        f.seek(7168)
        f.write(block[:1024].ljust(1024, b"\0"))
    return path


def finish(main):
    """Runs main, which returns what passed, removes the scratch directory
    and exits with the status: 1 after any failure."""
    try:
        passed = main()
    finally:
        shutil.rmtree(SCRATCH)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(passed)
    sys.exit(1 if failures else 0)
