#!/usr/bin/env python3
"""Gate's server ends by itself with exit code 3 in the middle of the start flow: its
launch server reports Closed, and the launcher's walk can go no further. The progress
block marks the stall with Gate's report, the launcher says once what to do, and
quillmoor-status --wait StartOK gives up at once with exit code 8 instead of running to
its time-out, and draws the stall in red with --plot. Store keeps running and Worker is
never started."""
import sys

from e2elib import FailingServer, RecordedServer, Run, main_wrapper, server_record
from quillmoor.errors import check, log
from quillmoor.processes import read_text

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]


def test():
    with Run("stall-start", overall_timeout=110) as run:
        run.start([RecordedServer("Store", delay=0.2), FailingServer("Gate", seconds=0.3, exit_code=3),
                   RecordedServer("Worker", delay=0.2)], START, CLOSE)
        block = run.wait_stall("start", "Gate", "Closed", "Starting")

        gate = server_record(block, "start", run.servers["Gate"].full_name)
        # Marked by the drain that applied Gate's report: the same write, the same time.
        check(block["stall"]["since"] == gate["stateTime"] and gate["state"] == 5,
              f"the stall mark ({block['stall']}) did not come with Gate's Closed report ({gate})")
        check(block["stage"] == 2 and block["start"]["order"] == 1,
              f"the block shows stage {block['stage']} and the start walk at {block['start']['order']}")
        check(server_record(block, "start", run.servers["Store"].full_name)["state"] == 3,
              "Store is not StartOK in the progress block")
        check("ended by itself in state Starting" in read_text(run.servers["Gate"].log)
              and "exited with code 3" in read_text(run.servers["Gate"].log),
              f"Gate's launch server did not log the exit code 3:\n{read_text(run.servers['Gate'].log)}")

        run.check_wait_stalled("StartOK", "Gate", "Closed (5)", "Starting (2)")
        check(run.launcher.poll() is None, "the launcher ended")
        check(run.servers["Store"].times("listening") and not run.servers["Store"].times("term"),
              "Store should still run")
        check(not run.servers["Worker"].times("start"), "Worker was started past the stall")
        run.check_road_plot(started=["Store"], stall="Gate")
        log("Store runs, Worker was never started; the run's end closes what is left")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
