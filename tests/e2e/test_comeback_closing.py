#!/usr/bin/env python3
"""Gate's launch server is SIGKILLed in the middle of closing its server, which takes its
time to stop (its stop signal is one it ignores, so only StopTimeout's SIGKILL ends it),
and comes back as a supervised one would. It finishes the close its predecessor began
(the server outlived it) and reports Closed, so the launcher's close walk goes on to
Store and ends at ClosedOK by itself: the unattended close ends with 0. Before, the new
launch server said WaitToStart and the close stood still at Gate."""
import os
import signal
import sys

from e2elib import RecordedServer, Run, main_wrapper
from quillmoor import config
from quillmoor.errors import check, log
from quillmoor.processes import process_alive, read_text, wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]


def test():
    with Run("comeback-closing", overall_timeout=150) as run:
        run.status.wait_no_launcher()
        run.configure([RecordedServer(name, delay=0.2) for name in START], START, CLOSE)
        gate = run.servers["Gate"]
        # SIGWINCH: ignored by the server, so the close lasts until StopTimeout's SIGKILL.
        gate.settings.update({"StopSignal": "28", "StopTimeout": 4000})
        config.write_launch_server_ini(os.path.join(gate.folder, "LaunchServer.ini"), run.library, gate)
        run.start_launch_servers()
        run.start_launcher("-AutoLaunch")
        run.wait_started(timeout=60)
        log("StartOK")

        run.run_second_copy("-AutoLaunchClose")
        wait_until(lambda: "state Closing" in read_text(gate.log), 40, "the close to reach Gate")
        orphan = gate.events()[0]["pid"]
        gate.process.send_signal(signal.SIGKILL)
        gate.process.wait(timeout=10)
        check(process_alive(orphan), "Gate's server ended with its launch server")
        log("killed Gate's launch server with SIGKILL while it closed Gate; the server runs on")

        run.start_launch_server(gate)
        check(not process_alive(orphan), "Gate's new launch server did not end the leftover server")
        check("that close is finished" in read_text(gate.log),
              f"Gate's new launch server did not finish the close:\n{read_text(gate.log)[-2000:]}")
        log("Gate's launch server is back and has finished the close")

        code = run.wait_launcher_end(timeout=60)
        check(code == 0, f"the launcher ended with exit code {code}, not 0")
        log("the close walk went on to Store and ClosedOK; the launcher ended with 0")
        run.check_closed_block()
        store = run.servers["Store"]
        check(store.times("end"), "Store was never closed")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
