#!/usr/bin/env python3
"""Gate's launch server is SIGKILLed while the group runs (StartOK) and comes back, as a
supervised one would: it stops the server its predecessor left running and waits to
start it again. It tells the launcher so as soon as the launcher's link is back: the
progress block shows Gate at WaitToStart, with the time the launcher stored it, shortly
after the new launch server was ready. Before, the launcher went on showing StartOK."""
import signal
import sys
import time

from e2elib import RecordedServer, Run, main_wrapper, read_progress_block, server_record
from quillmoor.errors import check, log
from quillmoor.processes import process_alive, read_text, wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]


def test():
    with Run("comeback-startok", overall_timeout=120) as run:
        run.start([RecordedServer(name, delay=0.2) for name in START], START, CLOSE)
        run.wait_started(timeout=60)
        log("StartOK")

        gate = run.servers["Gate"]
        orphan = gate.events()[0]["pgid"]
        gate.process.send_signal(signal.SIGKILL)
        gate.process.wait(timeout=10)
        log("killed Gate's launch server with SIGKILL; its server runs on without it")
        run.start_launch_server(gate)
        ready_at = time.time()
        wait_until(lambda: not process_alive(orphan), 20, "Gate's new launch server to end the leftover server")

        def gate_record():
            return server_record(read_progress_block(), "start", gate.full_name)
        record = wait_until(lambda: gate_record()["state"] == 1 and gate_record(), 20,
                            "the launcher to store Gate's WaitToStart")
        log(f"the progress block shows Gate at WaitToStart, stored {record['stateTime'] / 1000 - ready_at:+.3f} s "
            "after its new launch server was ready")
        seen = run.status.json()
        gate_line = [s for s in seen.get("servers", []) if s["name"] == gate.full_name]
        check(gate_line and gate_line[0]["stateName"] == "WaitToStart",
              f"quillmoor-status shows Gate as {gate_line}")
        for name in ("Store", "Worker"):
            server = run.servers[name]
            check(len(server.times("start")) == 1 and not server.times("term"),
                  f"{name} was touched: {server.events()}")
        log("Store and Worker run on untouched")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
