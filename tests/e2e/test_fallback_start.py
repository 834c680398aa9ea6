#!/usr/bin/env python3
"""Store passes its readiness check and the start goes on to Gate, which takes its time to
open its port; Store's server is then killed. Its launch server reports Closed, but the
launcher's walk has passed Store and never looks back, so the stage stays at Starting for
good, even once Gate runs: no stall, yet no StartOK either. The progress block marks Store
as fallen back in the same write that stores its report, the launcher warns once, and
quillmoor-status --wait StartOK gives up with exit code 8 naming Store instead of running
to its time-out."""
import os
import signal
import sys

from e2elib import RecordedServer, Run, main_wrapper, read_progress_block, server_record
from quillmoor.errors import check, log
from quillmoor.processes import read_text, wait_until

START = ["Store", "Gate"]
CLOSE = ["Gate", "Store"]


def test():
    with Run("fallback-start", overall_timeout=110) as run:
        run.start([RecordedServer("Store", delay=0.2), RecordedServer("Gate", delay=4.0)], START, CLOSE)
        store, gate = run.servers["Store"], run.servers["Gate"]
        wait_until(lambda: gate.times("start"), 40, "the start to go on to Gate (Store passed)")
        check(not gate.times("listening"), "Gate was already serving; the kill would not fall into its start")
        pid = [e["pid"] for e in store.events() if e["event"] == "start"][-1]
        os.kill(pid, signal.SIGKILL)
        log(f"killed Store's server (pid {pid}) while Gate starts")

        seen = wait_until(lambda: run.status.json().get("fallBack"), 30,
                          "quillmoor-status to show the fall-back mark")
        log(f"quillmoor-status: fallBack {seen}")
        check(seen["server"] == store.full_name and seen["stateName"] == "Closed" and seen["order"] == 0
              and seen["stageName"] == "Starting",
              f"the fall-back mark names {seen}, not {store.full_name} at Closed in Starting")
        block = read_progress_block()
        mark = block["fallBack"]
        record = server_record(block, "start", store.full_name)
        # Marked by the drain that stored Store's report: the same write, the same time.
        check(mark is not None and mark["server"] == store.full_name and record["state"] == 5
              and mark["since"] == record["stateTime"],
              f"the fall-back mark ({mark}) did not come with Store's Closed report ({record})")
        check(block["stall"] is None, f"a stall mark as well: {block['stall']}")

        wait_until(lambda: gate.times("listening"), 30, "Gate to open its port")
        wait_until(lambda: server_record(read_progress_block(), "start", gate.full_name)["state"] == 3, 20,
                   "Gate to be StartOK in the progress block")
        block = read_progress_block()
        check(block["stage"] == 2 and block["start"]["order"] == 2 and block["stall"] is None
              and block["fallBack"] is not None and block["fallBack"]["since"] == mark["since"],
              f"with Gate running the launcher should stand at Starting past its walk's end, marked: {block}")

        lines = [line for line in read_text(run.path("launcher.log")).splitlines()
                 if f"{store.full_name} (start order 0), already StartOK and passed by the start" in line]
        check(len(lines) == 1 and "warning" in lines[0] and "now reports Closed (5)" in lines[0]
              and "quillmoor-ctl close --all" in lines[0], f"the launcher's lines about the fall-back: {lines}")
        log(f"the launcher says: {lines[0]}")

        run.check_wait_stalled("StartOK", "Store", "Closed (5)", "Starting (2)")
        check(run.launcher.poll() is None, "the launcher ended")
        log("Gate runs, Store fell back, the stage stays Starting; the run's end closes what is left")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
