#!/usr/bin/env python3
"""The long soak with faults: 200 start and close cycles through the launcher, one fault
each (tests/soak/soak.py tells the kinds), then the figures: cycles, faults by kind,
stalls and their causes, servers left behind, memory and descriptors at the first and the
last cycle. Needs root for the link cuts (network namespaces); without, they are skipped.

  bench_soak [--cycles N] [--seed S] [--keep]
"""
import os
import sys

SOURCE_DIR = "@PROJECT_SOURCE_DIR@"
if SOURCE_DIR.startswith("@"):  # run from the source tree
    SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
for folder in ("python", "tests/e2e", "tests/soak"):
    sys.path.insert(0, os.path.join(SOURCE_DIR, folder))
os.environ.setdefault("QUILLMOOR_BIN_DIR", os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from quillmoor.errors import RunFailure  # noqa: E402
from soak import main  # noqa: E402

if __name__ == "__main__":
    try:
        sys.exit(main(["--cycles", "200", *sys.argv[1:]]))
    except RunFailure as error:
        print(f"bench_soak: FAILED: {error}", flush=True)
        sys.exit(1)
