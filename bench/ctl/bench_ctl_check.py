#!/usr/bin/env python3
"""quillmoor-ctl check's time to the verdict against N launch servers on loopback,
with CURVE: from starting the program to its exit, so the figure holds what an
operator waits for (loading the library, one connection and handshake per
server, every server asked at once, the round trip timed for each).

Real processes: N quillmoor-launchserver, all waiting to be started, no launcher.
Each size is measured several times over the same launch servers; the verdict
must be "ready" every time.

  bench_ctl_check [--sizes 3,20,100] [--repeat N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

SOURCE_DIR = "@PROJECT_SOURCE_DIR@"
if SOURCE_DIR.startswith("@"):  # run from the source tree
    SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
os.environ.setdefault("QUILLMOOR_BIN_DIR", os.path.dirname(os.path.abspath(__file__)))

from quillmoor.config import Server, free_ports  # noqa: E402
from quillmoor.errors import RunFailure, check  # noqa: E402
from quillmoor.run import Run  # noqa: E402


def measure(size, repeat):
    """(seconds to the verdict for each run, every server's round trip in ms)."""
    names = [f"S{i:03d}" for i in range(size)]
    with Run(f"bench-ctl-{size}", overall_timeout=300 + size * 3) as run:
        servers = [Server(name, block_port=port, command="sleep 3600") for name, port in
                   zip(names, free_ports(size))]
        run.configure(servers, names, list(reversed(names)))
        run.start_launch_servers(timeout=30 + size * 0.3)
        times, trips = [], []
        for _ in range(repeat):
            started = time.monotonic()
            out = subprocess.run([run.program("quillmoor-ctl"), "check", "--json"], cwd=run.root,
                                 capture_output=True, text=True, timeout=60)
            times.append(time.monotonic() - started)
            document = json.loads(out.stdout)
            check(out.returncode == 0 and document["verdict"] == "ready",
                  f"check with {size} servers: exit {out.returncode}, {document['verdictText']}")
            trips += [s["roundTripMs"] for s in document["servers"]]
        return times, trips


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="3,20,100")
    parser.add_argument("--repeat", type=int, default=10)
    args = parser.parse_args()
    print(f"{'servers':>7}  {'runs':>4}  {'verdict after (ms): median':>26}  {'min':>6}  {'max':>6}"
          f"  {'round trip (ms): median':>23}  {'max':>6}")
    try:
        for size in (int(s) for s in args.sizes.split(",")):
            times, trips = measure(size, args.repeat)
            ms = [t * 1000 for t in times]
            print(f"{size:>7}  {len(ms):>4}  {statistics.median(ms):>26.1f}  {min(ms):>6.1f}  {max(ms):>6.1f}"
                  f"  {statistics.median(trips):>23.3f}  {max(trips):>6.3f}", flush=True)
    except RunFailure as error:
        print(f"bench_ctl_check: FAILED: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
