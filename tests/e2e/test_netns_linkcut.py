#!/usr/bin/env python3
"""Across hosts (network namespaces joined by veth links): the launcher on one
host, the launch servers on two others. Gate's host loses its link for a few
seconds while the start flow is being walked; once the link is back the walk
resumes by itself, completes, and the close runs as usual."""
import sys
import time

from e2elib import SKIP, Namespaces, Run, main_wrapper, skip_without_namespaces, three_hosts
from quillmoor.errors import check, log
from quillmoor.processes import wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Gate", "Worker", "Store"]
CUT_SECONDS = 5  # longer than the library's heartbeat time-out, so the peer is seen dead


def test():
    if skip_without_namespaces():
        return SKIP
    with Run("linkcut", overall_timeout=130) as run:
        servers, _spaces, host_l, links = three_hosts(run, {"Store": 1.0})
        run.start(servers, START, CLOSE, launcher_netns=host_l)

        gate = run.servers["Gate"]
        _dev_l, dev_gate = links[gate.netns]
        wait_until(lambda: run.servers["Store"].times("start"), 40, "the start flow to begin (Store started)")
        Namespaces.ip("-n", gate.netns, "link", "set", dev_gate, "down")
        log(f"cut Gate's link ({dev_gate} in {gate.netns}) while Store is starting")
        try:
            time.sleep(CUT_SECONDS)
            check(run.launcher.poll() is None, "the launcher ended while the link was cut")
            check(not gate.times("start"), "Gate was started while its link was cut")
        finally:
            Namespaces.ip("-n", gate.netns, "link", "set", dev_gate, "up")
        restored = time.time()
        log("restored Gate's link")

        run.wait_started(timeout=60)
        log("StartOK after the cut")
        check(gate.times("start") and gate.times("start")[0] >= restored,
              "Gate's start does not follow the restored link")
        run.check_start_order()
        run.check_servers_answer()

        run.close_by_second_copy()


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
