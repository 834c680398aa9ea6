#!/usr/bin/env python3
"""Across hosts (network namespaces): Gate's launch server is killed with SIGKILL
while its server is Starting, and started again. The launcher keeps running,
quillmoor-status keeps answering and lists Gate, and once the launch server is
back it ends the server its predecessor left running, and the walk resumes: Gate
is started anew and the start flow completes."""
import signal
import sys
import time

from e2elib import SKIP, Run, main_wrapper, skip_without_namespaces, three_hosts
from quillmoor.config import GROUP
from quillmoor.errors import check, log
from quillmoor.processes import process_alive, wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]


def test():
    if skip_without_namespaces():
        return SKIP
    with Run("kill", overall_timeout=130) as run:
        # Gate takes long to start, so that it is still Starting when its launch server dies.
        servers, _spaces, host_l, _links = three_hosts(run, {"Gate": 4.0})
        run.start(servers, START, CLOSE, launcher_netns=host_l)

        gate = run.servers["Gate"]
        wait_until(lambda: gate.times("start"), 40, "Gate's server to be started")
        orphan = gate.events()[0]["pgid"]
        gate.process.send_signal(signal.SIGKILL)
        gate.process.wait(timeout=10)
        log(f"killed Gate's launch server (pid {gate.process.pid}) with SIGKILL while Gate was Starting")

        # The operator's view while Gate's launch server is away.
        time.sleep(2)
        check(run.launcher.poll() is None, "the launcher ended after a launch server was killed")
        status = run.status.json()
        check(status.get("presence") == "held" and status.get("launcherRunning") is True,
              f"quillmoor-status does not see the launcher running: {status}")
        listed = {s["name"]: s["stateName"] for s in status.get("servers", [])}
        check(f"Gate@{GROUP}" in listed, f"quillmoor-status does not list Gate: {status}")
        log(f"quillmoor-status: stage {status.get('stageName')}, servers {listed}")

        check(process_alive(orphan), "Gate's server did not outlive its killed launch server")
        run.start_launch_server(gate)
        # The restarted launch server ends what its killed predecessor left running
        # before it reports WaitToStart, so Gate never runs twice.
        wait_until(lambda: not process_alive(orphan), 20, "the restarted launch server to end Gate's leftover server")
        log("Gate's launch server is back")
        run.wait_started(timeout=60)
        log("StartOK")
        check(run.launcher.poll() is None, "the launcher ended")
        check(len({e["pid"] for e in gate.events() if e["event"] == "start"}) == 2,
              f"Gate was not started anew once its launch server was back: {gate.events()}")
        run.check_start_order()
        run.check_servers_answer()

        run.close_by_second_copy()


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
