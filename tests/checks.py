"""What the Python tests share: the tool under test (the first argument), a
scratch directory, failures gathered by check, and the end of a run."""
import os
import shutil
import sys
import tempfile

PARTPEEK = os.path.abspath(sys.argv[1])
SCRATCH = tempfile.mkdtemp()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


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
