#!/usr/bin/env python3
"""On loopback, with CURVE on: the launcher (offscreen, -AutoLaunch) starts three
real HTTP servers through three launch servers in the start flow's order; a
second copy with -AutoLaunchClose hands over to it at StartOK, and it closes
them in the close flow's order, runs AfterClose.sh and ends with exit code 0. The
launcher's log alone, every line with its time, reads the same road: each command it
sent and each state change it stored, in order; quillmoor-status --plot then draws that
road from the block the launcher left."""
import sys

from e2elib import RecordedServer, Run, main_wrapper
from quillmoor.errors import check, log

START = ["Store", "Gate", "Worker"]
CLOSE = ["Gate", "Worker", "Store"]


def test():
    with Run("loopback", overall_timeout=110) as run:
        run.start([RecordedServer("Store", delay=0.4), RecordedServer("Gate", delay=0.2),
                   RecordedServer("Worker", delay=0.6)], START, CLOSE)
        run.wait_started(timeout=60)
        log("StartOK")

        run.check_servers_answer()
        run.check_start_order()
        for name in START:
            check(not run.servers[name].times("term"), f"{name} was asked to stop before the close")

        run.close_by_second_copy()
        run.check_launcher_road()
        # The block the ended launcher left behind still holds its road.
        run.check_road_plot(closed=CLOSE)


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
