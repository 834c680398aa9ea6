#!/usr/bin/env python3
"""Gate's launch server is SIGKILLed while the group runs (StartOK) and comes back, as a
supervised one would: it stops the server its predecessor left running, which no longer
runs then: Closed. It tells the launcher so as soon as the launcher's link is back: the
progress block shows Gate Closed and degraded, with the time the launcher stored it,
shortly after the new launch server was ready. Before, the launcher went on showing
StartOK. The close that follows walks past Gate to ClosedOK instead of standing still."""
import json
import signal
import sys
import time

from e2elib import (RecordedServer, Run, main_wrapper, read_progress_block, read_start_state_block,
                    server_record)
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
        record = wait_until(lambda: gate_record()["state"] == 5 and gate_record(), 20,
                            "the launcher to store Gate's Closed")
        log(f"the progress block shows Gate Closed, stored {record['stateTime'] / 1000 - ready_at:+.3f} s "
            "after its new launch server was ready")
        out = run.status.call("--json")
        check(out.returncode == 9, f"quillmoor-status: exit {out.returncode}, not 9 (degraded): {out.stdout!r}")
        seen = json.loads(out.stdout)
        gate_line = [s for s in seen.get("servers", []) if s["name"] == gate.full_name]
        check(gate_line and gate_line[0]["stateName"] == "Closed", f"quillmoor-status shows Gate as {gate_line}")
        check(gate.full_name in json.dumps(seen.get("degraded")), f"Gate is not degraded: {seen.get('degraded')}")
        for name in ("Store", "Worker"):
            server = run.servers[name]
            check(len(server.times("start")) == 1 and not server.times("term"),
                  f"{name} was touched: {server.events()}")
        log("Store and Worker run on untouched")

        run.run_second_copy("-AutoLaunchClose")
        code = run.wait_launcher_end(timeout=60)
        check(code == 0, f"the close ended with exit code {code}, not 0: it stood still at Gate")
        stage, _ = read_start_state_block(run.status.start_state_block)
        check(stage == 5, f"the start-state block ends at stage {stage}, not ClosedOK (5)")
        for name in ("Worker", "Store"):
            check(run.servers[name].times("end"), f"{name} was not closed")
        log("the close walked past Gate to ClosedOK; the launcher ended with 0")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
