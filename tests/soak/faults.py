"""The faults a soak cycle can meet, one per cycle. Each kind hooks into the cycle's
steps; a hook that waits does so through the cycle, whose waits are bounded and turn
a walk that stands still into a stall with its cause."""
import os
import signal
import subprocess
import sys
import time

from quillmoor.config import OPERATOR
from quillmoor.netns import Namespaces
from quillmoor.processes import tail, wait_exit
from progressblock import read_progress_block, server_record

HERE = os.path.dirname(os.path.abspath(__file__))
END_TIMEOUT = 20  # s for a process that was told to end
VICTIM = "Gate"  # takes longest to start and sits in the middle of both flows


class Fault:
    kind = "none"

    def unavailable(self, soak):
        """None when this kind can be injected here, else why not."""
        return None

    def before_launcher(self, cycle):
        pass

    def during_start(self, cycle):
        pass

    def after_started(self, cycle):
        pass

    def during_close(self, cycle):
        pass

    def finish(self, cycle):
        """Runs however the cycle ended."""


class KillLaunchServerWhileStarting(Fault):
    kind = "kill-launch-server-starting"

    def during_start(self, cycle):
        victim = cycle.server(VICTIM)
        cycle.wait_for(lambda: cycle.new_events(victim, "start"), 40, f"{VICTIM}'s server to be started")
        cycle.end_launch_server(victim, signal.SIGKILL)
        cycle.note(f"SIGKILL to {VICTIM}'s launch server while {VICTIM} starts")
        cycle.run.start_launch_server(victim)


class LinkCut(Fault):
    kind = "link-cut"

    def unavailable(self, soak):
        return soak.no_namespaces

    def during_start(self, cycle):
        first = cycle.server(cycle.run.start_order[0])
        cycle.wait_for(lambda: cycle.new_events(first, "start"), 40, f"{first.name}'s server to be started")
        victim = cycle.server(VICTIM)
        device = cycle.soak.links[victim.netns][1]
        seconds = round(cycle.rng.uniform(3.0, 6.0), 1)
        Namespaces.ip("-n", victim.netns, "link", "set", device, "down")
        try:
            time.sleep(seconds)
        finally:
            Namespaces.ip("-n", victim.netns, "link", "set", device, "up")
        cycle.note(f"{VICTIM}'s link cut for {seconds:g} s while {first.name} starts")


class RestartLaunchServerInClose(Fault):
    kind = "restart-launch-server-closing"

    def during_close(self, cycle):
        first = cycle.server(cycle.run.close_order[0])
        cycle.wait_for(lambda: cycle.new_events(first, "term"), 40, f"the close to begin ({first.name} stopping)")
        victim = cycle.server(VICTIM)
        signum = cycle.rng.choice([signal.SIGTERM, signal.SIGKILL])
        cycle.end_launch_server(victim, signum)
        cycle.run.start_launch_server(victim)
        cycle.note(f"{VICTIM}'s launch server restarted ({signal.Signals(signum).name}) as the close began")


class KillLauncher(Fault):
    kind = "kill-launcher"

    def after_started(self, cycle):
        run = cycle.run
        old = run.launcher.pid
        run.launcher.kill()
        wait_exit(run.launcher, END_TIMEOUT, "the killed launcher")
        run.start_launcher("-AutoLaunch")
        cycle.note(f"SIGKILL to the launcher {old} at StartOK; a new one, {run.launcher.pid}")
        cycle.soak.reach(cycle, "StartOK")


class JunkFlood(Fault):
    """An allowed peer (quillmoor-ctl's key) sends junk to every launch server from the
    launcher's host, from before the launcher starts to the end of the close."""
    kind = "junk-flood"
    RATE = 1000  # packets per second to each launch server

    def __init__(self):
        self.peer = None

    def unavailable(self, soak):
        return None if soak.zmq_python else "no Python with python3-zmq"

    def before_launcher(self, cycle):
        run = cycle.run
        targets = [f"{s.full_name}=tcp://{s.host}:{s.block_port}" for s in run.servers.values()]
        argv = [cycle.soak.zmq_python, os.path.join(HERE, "junk_peer.py"), run.path("keys"), OPERATOR, "120",
                str(self.RATE), str(cycle.rng.randrange(1 << 30)), *targets]
        self.peer = run.processes.spawn("junk peer", argv, run.root, run.path("junk-peer.log"),
                                        netns=run.launcher_netns)

    def finish(self, cycle):
        if self.peer is None:
            return
        if self.peer.poll() is None:
            self.peer.send_signal(signal.SIGTERM)
        wait_exit(self.peer, END_TIMEOUT, "the junk peer")
        said = (tail(cycle.run.path("junk-peer.log"), 1) or "").strip()
        cycle.note(f"junk from {OPERATOR} to every launch server: {said or 'nothing said'}")
        self.peer = None


class KillServerAfterStartOK(Fault):
    """Gate's server dies at StartOK: its launch server reports Closed, the launcher sends it
    exit (AutoExit), and it ends. It stays away until the next cycle starts it, as without
    systemd; the close walk passes Gate, which is Closed already."""
    kind = "kill-server-startok"

    def after_started(self, cycle):
        victim = cycle.server(VICTIM)
        pid = cycle.new_events(victim, "start")[-1]["pid"]
        os.kill(pid, signal.SIGKILL)
        code = wait_exit(victim.process, END_TIMEOUT, f"{VICTIM}'s launch server after its server died")
        cycle.note(f"SIGKILL to {VICTIM}'s server {pid} at StartOK; its launch server ended with {code} on the "
                   "launcher's exit command")


class KillLaunchServerAtStartOK(Fault):
    """Gate's launch server is SIGKILLed at StartOK and comes back: it ends the server its
    predecessor left and tells the launcher Closed, which the launcher stores (the figure is
    how long after the new launch server was ready); the launcher sends it exit (AutoExit)
    and it ends, away until the next cycle starts it. The close walk passes Gate."""
    kind = "kill-launch-server-startok"

    def after_started(self, cycle):
        run = cycle.run
        victim = cycle.server(VICTIM)
        cycle.end_launch_server(victim, signal.SIGKILL)
        run.start_launch_server(victim)
        ready = time.time()

        def stored():
            block = read_progress_block()
            record = server_record(block, "start", victim.full_name)
            return record if record["state"] == 5 else None
        cycle.wait_for(stored, 20, f"the launcher to store {VICTIM}'s Closed")
        record = stored()
        code = wait_exit(victim.process, END_TIMEOUT, f"{VICTIM}'s launch server after it said Closed")
        cycle.note(f"SIGKILL to {VICTIM}'s launch server at StartOK; back, the launcher stored its Closed "
                   f"{record['stateTime'] / 1000 - ready:+.3f} s after it was ready; it ended with {code} on "
                   "the launcher's exit command")


KINDS = [KillLaunchServerWhileStarting, LinkCut, RestartLaunchServerInClose, KillLauncher, JunkFlood,
         KillServerAfterStartOK, KillLaunchServerAtStartOK]


def python_with_zmq():
    """An interpreter that has python3-zmq: this one, else Debian's; None without."""
    for exe in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        try:
            if subprocess.run([exe, "-c", "import zmq"], capture_output=True, timeout=20).returncode == 0:
                return exe
        except (OSError, subprocess.TimeoutExpired):
            continue
    return None
