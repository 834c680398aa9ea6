#!/usr/bin/env python3
"""Across hosts (network namespaces): Gate's launch server is killed with SIGKILL
while its server is Starting, and started again. The launcher keeps running,
quillmoor-status keeps answering and lists Gate, and once the launch server is
back the walk resumes: Gate is started anew and the start flow completes."""
import os
import signal
import sys
import time

from e2elib import (SKIP, GROUP, Run, check, log, main_wrapper, process_alive, skip_without_namespaces,
                    three_hosts, wait_until)

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]


def test():
    if skip_without_namespaces():
        return SKIP
    with Run("kill", overall_timeout=130) as run:
        run.ensure_no_launcher()
        # Gate takes long to start, so that it is still Starting when its launch server dies.
        servers, _spaces, host_l, _links = three_hosts(run, {"Gate": 4.0})
        run.configure(servers, START, CLOSE, launcher_netns=host_l)
        run.start_launch_servers()
        run.start_launcher("-AutoLaunch")

        gate = run.servers["Gate"]
        wait_until(lambda: gate.times("start"), 40, "Gate's server to be started")
        orphan = gate.events()[0]["pgid"]
        gate.process.send_signal(signal.SIGKILL)
        gate.process.wait(timeout=10)
        log(f"killed Gate's launch server (pid {gate.process.pid}) with SIGKILL while Gate was Starting")

        # The operator's view while Gate's launch server is away.
        time.sleep(2)
        check(run.launcher.poll() is None, "the launcher ended after a launch server was killed")
        status = run.status_json()
        check(status.get("presence") == "held" and status.get("launcherRunning") is True,
              f"quillmoor-status does not see the launcher running: {status}")
        listed = {s["name"]: s["stateName"] for s in status.get("servers", [])}
        check(f"Gate@{GROUP}" in listed, f"quillmoor-status does not list Gate: {status}")
        log(f"quillmoor-status: stage {status.get('stageName')}, servers {listed}")

        # The server outlives its killed launch server; on a real host the service manager
        # ends it with the launch server's unit (KillMode=control-group). Do the same here.
        if process_alive(orphan):
            log(f"Gate's server (process group {orphan}) outlived its launch server; ending it")
            os.killpg(orphan, signal.SIGKILL)
            wait_until(lambda: not process_alive(orphan), 10, "Gate's orphaned server to end")

        run.start_launch_server(gate)
        log("Gate's launch server is back")
        run.wait_started(timeout=60)
        log("StartOK")
        check(run.launcher.poll() is None, "the launcher ended")
        check(len({e["pid"] for e in gate.events() if e["event"] == "start"}) == 2,
              f"Gate was not started anew once its launch server was back: {gate.events()}")
        run.check_start_order()
        run.check_servers_answer()

        run.run_second_copy("-AutoLaunchClose")
        code = run.wait_launcher_end(timeout=60)
        check(code == 0, f"the launcher ended with exit code {code}, not 0")
        run.wait_launch_servers_end()
        run.check_close_order()
        run.check_closed_block()
        run.check_after_close()
        run.report_road()


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
