#!/usr/bin/env python3
"""Gate's launch server and its server are killed during the close, and the run file that
named the server is lost with them (a RunFile on a folder wiped in between). The launch
server that comes back, as a supervised one would, cannot know that a server ran: it
answers the launcher's close command with WaitToStart. The close walk can go no further. The progress block
marks the stall in the close flow, naming Gate; the launcher says once what to do, and
quillmoor-status --wait ClosedOK gives up with exit code 8, and --plot draws it in red.
Worker, before Gate in the close flow, was closed; Store, after it, still runs."""
import os
import signal
import sys

from e2elib import RecordedServer, Run, main_wrapper, server_record
from quillmoor.errors import check, log
from quillmoor.processes import process_alive, wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]


def test():
    with Run("stall-close", overall_timeout=130) as run:
        run.start([RecordedServer("Store", delay=0.2), RecordedServer("Gate", delay=0.2),
                   RecordedServer("Worker", delay=0.2)], START, CLOSE)
        run.wait_started(timeout=60)
        log("StartOK")

        gate = run.servers["Gate"]
        orphan = gate.events()[0]["pgid"]
        gate.process.send_signal(signal.SIGKILL)
        gate.process.wait(timeout=10)
        os.killpg(orphan, signal.SIGKILL)
        wait_until(lambda: not process_alive(orphan), 20, "Gate's server to end")
        os.remove(os.path.join(gate.folder, "LaunchServer.run"))
        log("killed Gate's launch server and its server with SIGKILL; its run file is gone")

        run.run_second_copy("-AutoLaunchClose")
        worker = run.servers["Worker"]
        wait_until(lambda: worker.times("end"), 40, "the close to reach Gate (Worker closed)")
        log("Worker is closed; the close now stands at Gate, whose launch server is away")
        run.start_launch_server(gate)
        log("Gate's launch server is back, fresh in WaitToStart")

        block = run.wait_stall("close", "Gate", "WaitToStart", "Closing")
        check(block["stage"] == 4 and block["close"]["order"] == 1,
              f"the block shows stage {block['stage']} and the close walk at {block['close']['order']}")
        check(server_record(block, "close", worker.full_name)["state"] == 5, "Worker is not Closed in the block")
        check(server_record(block, "close", gate.full_name)["command"] == 3,
              "the last command to Gate was not close")

        run.check_wait_stalled("ClosedOK", "Gate", "WaitToStart (1)", "Closing (4)")
        check(run.launcher.poll() is None, "the launcher ended")
        store = run.servers["Store"]
        check(store.times("listening") and not store.times("term"), "Store should still run")
        run.check_road_plot(closed=["Worker"], stall="Gate")
        log("Store still runs; the run's end closes what is left")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
