#!/usr/bin/env python3
"""The first failure every operator meets, on real programs with CURVE: Gate's
server exits with code 3 while the launcher starts the group (Store runs
already, Worker waits).
  - quillmoor-status --wait StartOK ends at once with exit code 8, the walk
    stalled at Gate, instead of running to its time-out;
  - quillmoor-ctl close --all closes what runs (Store), skips the rest, and
    nothing of the servers is left running;
  - Gate's launch server, ended by the launcher's exit command after Closed and
    started again, comes back Closed and still tells quillmoor-ctl status why Gate failed (Store's, closed
    while the launcher ran, got the exit command too and is started again).
Skipped (77) with a launcher that publishes no progress block."""
import os
import re
import sys
import time

from e2elib import SKIP, RecordedServer, Run, main_wrapper
from quillmoor import config
from quillmoor.errors import check, log
from quillmoor.processes import process_alive, read_text, wait_exit, wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Gate", "Worker", "Store"]
PROGRESS_BLOCK = "/dev/shm/_Quillmoor_Progress"
FAILING = "/bin/sh -c 'echo starting; echo giving up >&2; sleep 0.3; exit 3'"


def test():
    with Run("ctl-failure", overall_timeout=140) as run:
        run.status.wait_no_launcher()
        run.configure([RecordedServer(name, delay=0.2) for name in START], START, CLOSE)
        gate = run.servers["Gate"]
        gate.command = FAILING
        config.write_launch_server_ini(os.path.join(gate.folder, "LaunchServer.ini"), run.library, gate)
        run.start_launch_servers()
        started = time.time()
        run.start_launcher("-AutoLaunch")

        wait_until(lambda: "state Closed" in read_text(gate.log), 60, "Gate's server to fail")
        # A block that another launcher left behind does not count: this one rewrites it on every change.
        if not os.path.exists(PROGRESS_BLOCK) or os.stat(PROGRESS_BLOCK).st_mtime < started:
            print("test_ctl_failure.py: SKIPPED: this launcher publishes no progress block", flush=True)
            return SKIP
        out = run.status.call("--wait", "StartOK", "--timeout", "20", timeout=30)
        check(out.returncode == 8, f"quillmoor-status --wait StartOK: exit {out.returncode}, not 8 (stalled): "
                                   f"{out.stdout}{out.stderr}")
        check("Gate@Zone1" in out.stdout + out.stderr, f"the stall does not name Gate: {out.stdout}{out.stderr}")
        log("quillmoor-status --wait StartOK ended with 8 on the stall at Gate")

        out = run.ctl("close", "--all")
        print(out.stdout, end="", flush=True)
        check(out.returncode == 0, f"close --all: exit {out.returncode}:\n{out.stdout}{out.stderr}")
        check("closed: Store@Zone1 Closed (5)" in out.stdout and "verdict: done: 1 closed, 2 did not run" in out.stdout,
              f"close --all closed another set:\n{out.stdout}")
        check(run.servers["Store"].times("end"), "Store's server never ended")
        check(not run.servers["Worker"].events(), "Worker's server was started")
        pids = [int(pid) for pid in re.findall(r" as pid (\d+),", read_text(gate.log))]
        pids += [event["pid"] for name in START for event in run.servers[name].events()]
        check(pids and not any(process_alive(pid) for pid in pids), f"a server still runs among pids {pids}")
        log("nothing of the servers runs any more")

        # The launcher still runs with AutoExit on: Store's Closed gets its launch server the exit command too.
        store = run.servers["Store"]
        check(wait_exit(store.process, 20, "Store's launch server") == 0, "Store's launch server did not end with 0")
        check("exit command from Launcher" in read_text(store.log), "Store's launch server ended without the exit command")
        run.launcher.terminate()
        wait_exit(run.launcher, 20, "the launcher")
        check(wait_exit(gate.process, 20, "Gate's launch server") == 0, "Gate's launch server did not end with 0")
        check("exit command from Launcher" in read_text(gate.log), "Gate's launch server ended without the exit command")
        run.start_launch_servers([gate, store])

        code, document = run.ctl_json("status")
        check(code == 0, f"status after Gate's launch server came back: exit {code}: {document}")
        detail = [s for s in document["servers"] if s["name"] == "Gate@Zone1"][0]["detail"] or {}
        # Back after the failed start with the same file: Closed until quillmoor-ctl retry.
        check(detail.get("state_name") == "Closed" and detail.get("last_failure") == "exited with code 3"
              and detail.get("last_failure_exit") == "3" and "giving up" in detail.get("last_output", ""),
              f"Gate's detail after the restart: {detail}")
        text = run.ctl("status").stdout
        check("  last failure: exited with code 3\n" in text and "  last output: | giving up\n" in text,
              f"status does not show why Gate failed:\n{text}")
        log("quillmoor-ctl status shows why Gate failed, after its launch server started again")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
