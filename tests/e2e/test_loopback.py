#!/usr/bin/env python3
"""On loopback, with CURVE on: the launcher (offscreen, -AutoLaunch) starts three
real HTTP servers through three launch servers in the start flow's order; a
second copy with -AutoLaunchClose hands over to it at StartOK, and it closes
them in the close flow's order, runs AfterClose.sh and ends with exit code 0."""
import sys

from e2elib import Run, Server, check, log, main_wrapper

START = ["Store", "Gate", "Worker"]
CLOSE = ["Gate", "Worker", "Store"]


def test():
    with Run("loopback", overall_timeout=110) as run:
        run.ensure_no_launcher()
        run.configure([Server("Store", delay=0.4), Server("Gate", delay=0.2), Server("Worker", delay=0.6)],
                      START, CLOSE)
        run.start_launch_servers()
        run.start_launcher("-AutoLaunch")
        run.wait_started(timeout=60)
        log("StartOK")

        run.check_servers_answer()
        run.check_start_order()
        for name in START:
            check(not run.servers[name].times("term"), f"{name} was asked to stop before the close")

        run.run_second_copy("-AutoLaunchClose")
        code = run.wait_launcher_end(timeout=60)
        check(code == 0, f"the launcher ended with exit code {code}, not 0")
        log("the launcher ended with exit code 0")
        run.wait_launch_servers_end()
        run.check_close_order()
        run.check_closed_block()
        run.check_after_close()
        run.report_road()


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
