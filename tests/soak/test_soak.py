#!/usr/bin/env python3
"""A short soak: one cycle per fault kind, in the order a fresh seed draws (printed, so a
failing order can be run again with soak.py --seed). It ends itself before CTest's time-out
would, so that whatever it started is ended. Passes when every cycle completed or
stalled with a named cause and no server outlived its cycle."""
import sys

from quillmoor.errors import RunFailure
from soak import KINDS, main


if __name__ == "__main__":
    try:
        sys.exit(main(["--cycles", str(len(KINDS)), "--limit", "270", *sys.argv[1:]]))
    except RunFailure as error:
        print(f"test_soak.py: FAILED: {error}", flush=True)
        sys.exit(1)
