#!/usr/bin/env python3
"""The launcher's cost per hand-over, end to end: from the state report that
finishes one server (its launch server logs "state StartOK" or "state Closed")
to the command that reaches the next one (that launch server logs "start from"
or "close command from"), on the way up and on the way down.

Real processes on loopback: the launcher (offscreen, -AutoLaunch, handed the
close by a second copy with -AutoLaunchClose), the network block library with
CURVE, one quillmoor-launchserver per server. Two kinds of server:
  instant  ready as soon as it is spawned, gone as soon as it is signalled
  random   takes a random 0.5 to 2 s to become ready, and as long to stop
The floor is what the launcher's 300 ms packet timer alone costs: a report that
lands just after a drain waits a whole period (instant: 300 ms per hand-over);
one that lands at a random moment waits half a period on average (random: 150 ms).

  bench_e2e_handover [--sizes 3,20,100] [--kinds instant,random] [--repeat-small N] [--seed S]
"""
import argparse
import math
import os
import random
import statistics
import sys
import time

SOURCE_DIR = "@PROJECT_SOURCE_DIR@"
if SOURCE_DIR.startswith("@"):  # run from the source tree
    SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
os.environ.setdefault("QUILLMOOR_BIN_DIR", os.path.dirname(os.path.abspath(__file__)))

from quillmoor.config import Server, free_ports  # noqa: E402
from quillmoor.errors import BlockInterference, RunFailure, check  # noqa: E402
from quillmoor.road import CLOSE, CLOSED, START, STARTED, first_times, handovers, read_log  # noqa: E402
from quillmoor.run import Run  # noqa: E402
from quillmoor.status import state_text  # noqa: E402

PERIOD_MS = 300.0
FLOOR_MS = {"instant": PERIOD_MS, "random": PERIOD_MS / 2}


def make_servers(names, kind, rng):
    """instant: ready once spawned, gone once signalled; random: 0.5 to 2 s each way. Returns the
    servers and, for random ones, the stop script each needs in its folder."""
    servers, scripts = [], {}
    for name, port in zip(names, free_ports(len(names))):
        if kind == "instant":
            servers.append(Server(name, block_port=port, command="sleep 3600", settings={"StopTimeout": 5000}))
            continue
        # The whole group gets the stop signal; the trap's own sleep starts after it.
        scripts[name] = f"trap 'sleep {rng.randint(500, 2000) / 1000:.3f}; exit 0' TERM\nsleep 3600 &\nwait\n"
        servers.append(Server(name, block_port=port, command="/bin/sh server.sh", settings={"StopTimeout": 5000},
                              ready={"Check": "delay", "Delay": rng.randint(500, 2000)}))
    return servers, scripts


def one_run(size, kind, rng, index):
    names = [f"S{i:03d}" for i in range(size)]
    timeout = int(60 + size * (5.0 if kind == "random" else 1.2))
    with Run(f"bench-{kind}-{size}-{index}", overall_timeout=timeout + 420) as run:
        run.status.wait_no_launcher(timeout=300)
        servers, scripts = make_servers(names, kind, rng)
        run.configure(servers, names, list(reversed(names)))
        for name, script in scripts.items():
            with open(run.path(f"ls-{name}", "server.sh"), "w", encoding="ascii") as f:
                f.write(script)
        run.start_launch_servers(timeout=30 + size * 0.3)

        run.start_launcher("-AutoLaunch")
        run.status.wait_stage("StartOK", timeout, state_text(names, "StartOK"))
        run.run_second_copy("-AutoLaunchClose")
        code = run.wait_launcher_end(timeout)
        check(code == 0, f"the launcher ended with exit code {code}")
        run.wait_launch_servers_end(timeout=30)

        first = first_times([(t, s.name, what) for s in servers for t, what in read_log(s.log, s.full_name)])
        up = handovers(first, run.start_order, STARTED, START)
        down = handovers(first, run.close_order, CLOSED, CLOSE)
        for a, b, report, command in up + down:
            check(report is not None and command is not None, f"the hand-over {a}->{b} is missing from the logs")
        return [(r, c) for _a, _b, r, c in up], [(r, c) for _a, _b, r, c in down]


def beyond_timer(up, down):
    """What each hand-over cost beyond the wait for the next drain. Every hand-over command
    goes out from a drain, so their times mark the packet timer's grid; its phase is their
    circular mean. Returns the grid's spread and, per way, measured minus the wait."""
    period = PERIOD_MS / 1000
    ticks = [command for report, command in up[1:] + down[1:]]
    if not ticks:
        return None, [], []
    angles = [2 * math.pi * (t % period) / period for t in ticks]
    phase = math.atan2(sum(map(math.sin, angles)), sum(map(math.cos, angles))) / (2 * math.pi) * period
    spread = max(abs((t - phase + period / 2) % period - period / 2) for t in ticks) * 1000

    def cost(pairs):
        # Folded into half a period each way: a report logged within a few ms of a drain cannot
        # be placed before or after it from the outside. Whole periods show in the measured figures.
        folded = []
        for report, command in pairs:
            extra = (command - report) - (phase - report) % period
            folded.append(((extra + period / 2) % period - period / 2) * 1000)
        return folded
    return spread, cost(up), cost(down)


def percentile(values, p):
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))  # nearest rank
    return ordered[int(rank) - 1]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default=os.environ.get("QUILLMOOR_BENCH_E2E_SIZES", "3,20,100"))
    parser.add_argument("--kinds", default="instant,random")
    parser.add_argument("--repeat-small", type=int, default=5,
                        help="runs of a flow under 10 servers, for enough hand-overs (default 5)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    sizes = [int(x) for x in args.sizes.split(",") if x]
    kinds = [k for k in args.kinds.split(",") if k]
    for kind in kinds:
        if kind not in FLOOR_MS:
            parser.error(f"unknown kind {kind}")
    rng = random.Random(args.seed)

    rows = []
    started = time.monotonic()
    for kind in kinds:
        for size in sizes:
            if size < 2:
                parser.error("a flow needs at least 2 servers for a hand-over")
            up, down = [], []
            runs = args.repeat_small if size < 10 else 1
            for index in range(runs):
                t0 = time.monotonic()
                for attempt in range(3):
                    try:
                        u, d = one_run(size, kind, rng, index)
                        break
                    except BlockInterference as error:
                        # Not the launcher's doing: measure again once the block is ours.
                        print(f"bench_e2e_handover: {kind} x{size}: {error}; again", file=sys.stderr)
                        if attempt == 2:
                            return 1
                    except RunFailure as error:
                        print(f"bench_e2e_handover: {kind} x{size}: FAILED: {error}", file=sys.stderr)
                        return 1
                spread, u_cost, d_cost = beyond_timer(u, d)
                if spread is not None and spread > 20:
                    print(f"  warning: the drains strayed up to {spread:.0f} ms from a 300 ms grid", file=sys.stderr)
                up.append(([(c - r) * 1000 for r, c in u], u_cost))
                down.append(([(c - r) * 1000 for r, c in d], d_cost))
                print(f"  {kind:<7} {size:>3} servers, run {index + 1}/{runs}: {time.monotonic() - t0:5.1f} s",
                      file=sys.stderr, flush=True)
            for way, values in (("up", up), ("down", down)):
                rows.append((kind, size, way, values))

    print()
    print("hand-over: from the report that finishes one server to the command that reaches the next.")
    print("Each flow's first hand-over is left out (its command went out on the 1500 ms check timer,")
    print("so even an instant server's report lands at a random moment); 'first' shows its mean.")
    print("'beyond timer': measured minus the wait for the next 300 ms drain (the drains' grid inferred from")
    print("the hand-over commands, so good to a few ms), i.e. the launcher's own cost per hand-over.")
    print(f"{'servers':<8}{'kind':<9}{'way':<5}{'n':>4}{'median':>8}{'p99':>7}{'mean':>7}{'max':>7}{'first':>7}"
          f"{'floor':>7}{'med/floor':>10}{'beyond timer: median':>22}{'p99':>6}")
    for kind, size, way, runs in rows:
        floor = FLOOR_MS[kind]
        values = [x for measured, _cost in runs for x in measured[1:]]
        costs = [x for _measured, cost in runs for x in cost[1:]]
        firsts = [measured[0] for measured, _cost in runs]
        median = statistics.median(values)
        print(f"{size:<8}{kind:<9}{way:<5}{len(values):>4}{median:>6.0f}ms{percentile(values, 99):>5.0f}ms"
              f"{statistics.fmean(values):>5.0f}ms{max(values):>5.0f}ms{statistics.fmean(firsts):>5.0f}ms"
              f"{floor:>5.0f}ms{median / floor:>9.2f}x{statistics.median(costs):>20.1f}ms"
              f"{percentile(costs, 99):>4.0f}ms")
    print("\nfloor: instant 300 ms (one packet-timer period), random 150 ms (half a period on average;")
    print(f"the median of n random waits scatters by about 150/sqrt(n) ms). Total {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
