#!/usr/bin/env python3
"""A bounded soak: cycle after cycle, the real launcher (offscreen) starts the group
through real launch servers and the real network library with CURVE, then a second
copy hands it the close; one fault per cycle, drawn by a seeded generator so that each
kind comes once in every round of them:
  kill-launch-server-starting    SIGKILL to Gate's launch server while Gate starts; it comes back
  link-cut                       Gate's host off the network for a few seconds (namespaces, root)
  restart-launch-server-closing  Gate's launch server restarted as the close begins
  kill-launcher                  SIGKILL to the launcher at StartOK; a new one takes over
  junk-flood                     malformed packets from an allowed peer to every launch server
  kill-server-startok            SIGKILL to Gate's server at StartOK; its launch server ends on exit
  kill-launch-server-startok     SIGKILL to Gate's launch server at StartOK; it comes back
A cycle whose walk stands still (quillmoor-status --wait exits 8, or a bounded wait runs
out) is recorded with its cause and ended as an operator would: quillmoor-ctl close
--all --exit, then the launcher ended. Each cycle ends with no server left running.

  soak.py [--cycles N] [--seed S] [--keep] [--limit SECONDS]

Exit 0; 1 when a server outlived its cycle, a cycle failed for no known cause, or a
process could not be ended."""
import argparse
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2elib import RecordedServer, Run, three_hosts  # noqa: E402
from faults import END_TIMEOUT, KINDS, Fault, python_with_zmq  # noqa: E402
from quillmoor.errors import Interrupted, RunFailure, fail, log  # noqa: E402
from quillmoor.netns import Namespaces  # noqa: E402
from quillmoor.processes import process_alive, read_text, wait_exit  # noqa: E402
from report import cycle_line, process_figures, summary  # noqa: E402

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]
DELAYS = {"Store": 0.3, "Gate": 1.0, "Worker": 0.3}  # Gate starts long enough to be caught starting
STAGE_TIMEOUT = 40  # s for StartOK or ClosedOK; a link cut is over well before


class Stalled(Exception):
    """The walk stands still; the message is the cause."""


class Cycle:
    """One cycle's record, and the bounded waits its faults use."""

    def __init__(self, soak, index, kind):
        self.soak, self.run, self.rng = soak, soak.run, soak.rng
        self.index, self.kind = index, kind
        self.outcome, self.cause = None, None
        self.left, self.notes, self.figures = [], [], {}
        self.seconds = 0.0
        self.marks = {name: len(s.events()) for name, s in self.run.servers.items()}

    def note(self, text):
        self.notes.append(text)

    def server(self, name):
        return self.run.servers[name]

    def new_events(self, server, event):
        """server's events of that kind in this cycle."""
        return [e for e in server.events()[self.marks[server.name]:] if e["event"] == event]

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            if self.run.launcher is not None and self.run.launcher.poll() is not None:
                fail(f"the launcher ended (exit {self.run.launcher.returncode}) while waiting for {what}")
            if time.monotonic() >= deadline:
                raise Stalled(self.soak.stall_cause(f"{what} did not come within {timeout} s"))
            time.sleep(0.05)

    def end_launch_server(self, server, signum):
        server.process.send_signal(signum)
        wait_exit(server.process, END_TIMEOUT, f"{server.name}'s launch server after {signal.Signals(signum).name}")


class Soak:
    def __init__(self, run, rng):
        self.run, self.rng = run, rng
        self.no_namespaces = Namespaces.available()
        self.zmq_python = python_with_zmq()
        self.links = {}
        self.unendable = []

    def configure(self):
        if self.no_namespaces:
            servers = [RecordedServer(name, delay=DELAYS[name]) for name in START]
            host_l = None
        else:
            servers, _spaces, host_l, self.links = three_hosts(self.run, DELAYS)
        self.run.status.wait_no_launcher()
        self.run.configure(servers, START, CLOSE, launcher_netns=host_l)
        log(f"{'loopback' if host_l is None else 'hosts as network namespaces'}; run directory {self.run.root}")

    # -- one cycle -------------------------------------------------------------

    def cycle(self, index, kind, fault):
        cycle = Cycle(self, index, kind)
        began = time.monotonic()
        try:
            try:
                self.walk(cycle, fault)
                cycle.outcome = "completed"
            finally:
                fault.finish(cycle)
        except Interrupted:
            raise
        except Stalled as stall:
            cycle.outcome, cycle.cause = "stalled", str(stall)
            self.recover(cycle)
        except RunFailure as error:
            cycle.outcome, cycle.cause = "failed", str(error)
            self.recover(cycle)
        cycle.left = self.end_leftovers()
        cycle.seconds = time.monotonic() - began
        return cycle

    def walk(self, cycle, fault):
        run = self.run
        run.status.wait_no_launcher()
        run.start_launch_servers([s for s in run.servers.values() if s.process is None or s.process.poll() is not None])
        fault.before_launcher(cycle)
        run.start_launcher("-AutoLaunch")
        fault.during_start(cycle)
        self.reach(cycle, "StartOK")
        cycle.figures = self.figures()
        fault.after_started(cycle)
        run.run_second_copy("-AutoLaunchClose")
        fault.during_close(cycle)
        self.reach(cycle, "ClosedOK")
        code = wait_exit(run.launcher, END_TIMEOUT, "the launcher after ClosedOK")
        if code != 0:
            fail(f"the launcher ended with exit {code} after ClosedOK")
        for server in run.servers.values():
            self.end_after_close(cycle, server)

    def end_after_close(self, cycle, server):
        """Each launch server ends on the launcher's exit command; one restarted after that command
        was sent never got it and waits in WaitToStart, as a supervised one would: the operator ends it."""
        try:
            code = server.process.wait(timeout=END_TIMEOUT / 4)
        except subprocess.TimeoutExpired:
            since_start = read_text(server.log).rsplit("=== launch server #", 1)[-1]
            if "exit command from" in since_start:
                fail(f"{server.name}'s launch server did not end within {END_TIMEOUT / 4:g} s of its exit command")
            cycle.note(f"{server.name}'s launch server got no exit command (restarted after it was sent); "
                       "ended by SIGTERM")
            self.end(server.process, f"{server.name}'s launch server", signal.SIGTERM)
            return
        if code != 0:
            fail(f"{server.name}'s launch server ended with exit {code} after the close")

    def reach(self, cycle, stage):
        out = self.run.status.call("--wait", stage, "--timeout", str(STAGE_TIMEOUT), "-q",
                                   timeout=STAGE_TIMEOUT + 15)
        if out.returncode == 0:
            return
        if out.returncode in (6, 8):
            raise Stalled(self.stall_cause(f"no {stage} within {STAGE_TIMEOUT} s"))
        fail(f"quillmoor-status --wait {stage}: exit {out.returncode}: {(out.stderr or '').strip()}; "
             f"the launcher {'runs' if self.run.launcher.poll() is None else 'ended'}")

    def stall_cause(self, waited):
        """The stall mark's words when the launcher set one; else what was waited for, where it stood."""
        seen = self.run.status.json()
        stall = seen.get("stall")
        if stall:
            return (f"the {stall['flow']} stands still at {stall['server']}, which reports {stall['stateName']} "
                    f"at {stall['stageName']}")
        states = ", ".join(f"{s['name']} {s['stateName']}" for s in seen.get("servers", []))
        return f"{waited}, no stall mark: stage {seen.get('stageName')}; {states}"

    def figures(self):
        taken = {"launcher": process_figures(self.run.launcher.pid)}
        taken.update({name: process_figures(s.process.pid) for name, s in self.run.servers.items()})
        return {who: figures for who, figures in taken.items() if figures}

    # -- the operator's way back -------------------------------------------------

    def recover(self, cycle):
        run = self.run
        if not cycle.figures and run.launcher is not None and run.launcher.poll() is None:
            cycle.figures = self.figures()
        try:
            out = run.ctl("close", "--all", "--exit", timeout=120)
            said = (out.stdout + out.stderr).strip().replace("\n", "\n      ")
            cycle.note(f"quillmoor-ctl close --all --exit: exit {out.returncode}:\n      {said}")
        except RunFailure as error:
            cycle.note(f"quillmoor-ctl close --all --exit: {error}")
        self.end(run.launcher, "the launcher", signal.SIGTERM)
        for server in run.servers.values():
            self.end(server.process, f"{server.name}'s launch server", None)

    def end(self, process, what, signum):
        """Waits for process to end; signum (else nothing) first, then SIGTERM, then SIGKILL to its group."""
        if process is None:
            return
        for step in dict.fromkeys([signum, signal.SIGTERM, signal.SIGKILL]):
            if step is not None:
                try:
                    os.killpg(process.pid, step)
                except (ProcessLookupError, PermissionError):
                    pass
            try:
                process.wait(timeout=END_TIMEOUT / 2)
                return
            except subprocess.TimeoutExpired:
                continue
        self.unendable.append(f"{what} (pid {process.pid})")

    def end_leftovers(self):
        """This run's servers that still run now, each ended; and orphans that ended, reaped."""
        left = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            pid = int(entry)
            try:
                cwd = os.readlink(f"/proc/{pid}/cwd")
                cmdline = read_text(f"/proc/{pid}/cmdline")
            except OSError:
                continue
            if "e2e_server.py" in cmdline and cwd.startswith(self.run.root) and process_alive(pid):
                left.append(pid)
                os.kill(pid, signal.SIGKILL)
        self.run.processes.reap_orphans()
        return left


def deck(rng, kinds):
    """Every kind once per round, each round in its own order."""
    while True:
        round_ = list(kinds)
        rng.shuffle(round_)
        yield from round_


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=5)
    parser.add_argument("--seed", type=int, default=None, help="default: from the clock; printed either way")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder and logs when it passes too")
    parser.add_argument("--limit", type=int, default=None,
                        help="seconds the whole run may take before it ends everything (default: 120 a cycle)")
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else int(time.time() * 1000) % 1_000_000
    rng = random.Random(seed)
    log(f"soak: {args.cycles} cycles, seed {seed} (--seed {seed} runs the same faults again)")
    cycles, skipped = [], {}
    with Run("soak", overall_timeout=args.limit or args.cycles * 120 + 120) as run:
        run.keep = run.keep or args.keep
        soak = Soak(run, rng)
        soak.configure()
        draw = deck(rng, KINDS)
        try:
            for index in range(1, args.cycles + 1):
                kind_type = next(draw)
                fault = kind_type()
                why = fault.unavailable(soak)
                if why:
                    count, _ = skipped.get(kind_type.kind, (0, why))
                    skipped[kind_type.kind] = (count + 1, why)
                    fault = Fault()
                cycle = soak.cycle(index, fault.kind, fault)
                print(cycle_line(cycle, args.cycles), flush=True)
                cycles.append(cycle)
                if soak.unendable:
                    break
        finally:  # a run stopped early still says what its cycles saw
            print(summary(cycles, skipped, seed), flush=True)
        problems = [f"cycle {c.index}: servers left running: {c.left}" for c in cycles if c.left]
        problems += [f"cycle {c.index} failed: {c.cause}" for c in cycles if c.outcome == "failed"]
        problems += [f"could not be ended: {what}" for what in soak.unendable]
        if problems:
            fail("; ".join(problems))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RunFailure as error:
        print(f"soak: FAILED: {error}", flush=True)
        sys.exit(1)
