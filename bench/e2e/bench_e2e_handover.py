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
import subprocess
import datetime
import os
import random
import re
import statistics
import sys
import time

SOURCE_DIR = "@PROJECT_SOURCE_DIR@"
if SOURCE_DIR.startswith("@"):  # run from the source tree
    SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
os.environ.setdefault("QUILLMOOR_BIN_DIR", os.path.dirname(os.path.abspath(__file__)))

from e2elib import (GROUP, LAUNCHER, BlockInterference, E2EFailure, Run, Server, check, fail, free_ports,  # noqa: E402
                    state_text, tail, wait_until, write_launcher_ini)

PERIOD_MS = 300.0
FLOOR_MS = {"instant": PERIOD_MS, "random": PERIOD_MS / 2}
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \w+: (\S+): (.*)$")


def configure(run, names, kind, rng):
    keys = os.path.join(run.root, "keys")
    os.makedirs(keys)
    for node in [LAUNCHER] + [f"{n}@{GROUP}" for n in names]:
        out = subprocess.run([os.path.join(run.bin, "quillmoor-keygen"), "--dir", keys, node],
                             capture_output=True, text=True, timeout=20)
        check(out.returncode == 0, f"quillmoor-keygen {node}: {out.stderr.strip()}")
    ports = free_ports(len(names))
    servers = []
    for name, port in zip(names, ports):
        server = Server(name, block_port=port)
        server.folder = os.path.join(run.root, "ls-" + name)
        os.makedirs(server.folder)
        servers.append(server)
        run.servers[name] = server
    with open(os.path.join(run.root, "NetBlock.ini"), "w", encoding="ascii") as f:
        f.write("[NetBlock]\nSecurity = curve\nKeyDir = keys\n\n[Endpoints]\n")
        f.writelines(f"{s.full_name} = tcp://127.0.0.1:{s.block_port}\n" for s in servers)
        f.write("\n[Allow]\n")
        f.writelines(f"{s.full_name} = {LAUNCHER}\n" for s in servers)
    start, close = names, list(reversed(names))
    run.start_order, run.close_order = start, close
    write_launcher_ini(run.root, run.bin, start, close)
    for s in servers:
        if kind == "instant":
            command, ready = "sleep 3600", "[Ready]\nCheck = none\n"
        else:
            stop_ms = rng.randint(500, 2000)
            with open(os.path.join(s.folder, "server.sh"), "w", encoding="ascii") as script:
                # The whole group gets the stop signal; the trap's own sleep starts after it.
                script.write(f"trap 'sleep {stop_ms / 1000:.3f}; exit 0' TERM\nsleep 3600 &\nwait\n")
            command = "/bin/sh server.sh"
            ready = f"[Ready]\nCheck = delay\nDelay = {rng.randint(500, 2000)}\n"
        with open(os.path.join(s.folder, "LaunchServer.ini"), "w", encoding="ascii") as f:
            f.write(f"[Network]\nBlockDllName = {run.bin}/libquillmoor-netblock.so\nBlockConfig = ../NetBlock.ini\n"
                    f"ServerName = {s.name}\nGroupName = {GROUP}\n\n[Server]\nCommand = {command}\n"
                    f"WorkingDirectory = {s.folder}\nStopTimeout = 5000\n\n{ready}")
    return servers


def read_events(server):
    """First time of each launch-server event of interest, from its log."""
    events = {}
    with open(server.log, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m or m.group(2) != server.full_name:
                continue
            what = m.group(3)
            for key, prefix in (("start", f"start from {LAUNCHER}"), ("close", f"close command from {LAUNCHER}"),
                                ("started", "state StartOK"), ("closed", "state Closed")):
                if what.startswith(prefix) and key not in events:
                    events[key] = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
    return events


def one_run(size, kind, rng, index):
    names = [f"S{i:03d}" for i in range(size)]
    timeout = int(60 + size * (5.0 if kind == "random" else 1.2))
    with Run(f"bench-{kind}-{size}-{index}", overall_timeout=timeout + 420) as run:
        run.ensure_no_launcher(timeout=300)
        servers = configure(run, names, kind, rng)
        for s in servers:
            s.process = run.spawn(f"launch server {s.full_name}",
                                  [os.path.join(run.bin, "quillmoor-launchserver"), "--config", "LaunchServer.ini"],
                                  s.folder, s.log)

        def all_ready():
            for s in servers:
                if s.process.poll() is not None:
                    fail(f"launch server {s.full_name} ended with exit {s.process.returncode}:\n{tail(s.log)}")
            return all("ready for commands" in open(s.log, errors="replace").read() for s in servers)
        wait_until(all_ready, 30 + size * 0.3, f"{size} launch servers to be ready", interval=0.2)

        run.start_launcher("-AutoLaunch")
        run.wait_stage("StartOK", timeout, state_text(names, "StartOK"))
        run.run_second_copy("-AutoLaunchClose")
        code = run.wait_launcher_end(timeout)
        check(code == 0, f"the launcher ended with exit code {code}")
        run.wait_launch_servers_end(timeout=30)

        events = {s.name: read_events(s) for s in servers}
        up = [(events[a]["started"], events[b]["start"]) for a, b in zip(run.start_order, run.start_order[1:])]
        down = [(events[a]["closed"], events[b]["close"]) for a, b in zip(run.close_order, run.close_order[1:])]
        return up, down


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
                    except E2EFailure as error:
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
    print(f"\nfloor: instant 300 ms (one packet-timer period), random 150 ms (half a period on average;")
    print(f"the median of n random waits scatters by about 150/sqrt(n) ms). Total {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
