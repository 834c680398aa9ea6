#!/usr/bin/env python3
"""A second copy started with -AutoLaunchClose while the first (-AutoLaunch) is
still walking the start flow: the second hands over and ends at once; the first
finishes the start, then closes everything in the close flow's order, runs
AfterClose.sh and ends with exit code 0."""
import sys

from e2elib import RecordedServer, Run, main_wrapper
from quillmoor.errors import check, log
from quillmoor.processes import read_text, wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Store", "Gate"]


def test():
    with Run("handover", overall_timeout=110) as run:
        run.start([RecordedServer("Store", delay=1.5), RecordedServer("Gate", delay=1.5),
                   RecordedServer("Worker", delay=1.5)], START, CLOSE)
        store = run.servers["Store"]
        wait_until(lambda: store.times("start"), 40, "the start flow to begin (Store started)")
        log("Starting: Store is starting; a second copy asks for the automatic close")
        handed_over = run.run_second_copy("-AutoLaunchClose")
        run.check_closed_end()
        run.check_start_order()

        worker_serving = run.servers["Worker"].times("listening")
        check(worker_serving and worker_serving[0] > handed_over,
              "the hand-over did not happen while the start flow was still being walked")
        check("asks for the automatic close" in read_text(run.path("launcher.log")),
              "the first copy did not log the request")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
