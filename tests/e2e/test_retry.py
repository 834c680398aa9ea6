#!/usr/bin/env python3
"""A failed start and the way back in, with AutoExit on (the launcher's default).
Gate's server exits with code 3 while it starts (Store runs already). The launcher sends
its launch server exit after Closed; the test starts it again, as systemd's
Restart=always would. It comes back Closed, with the cause, does not start Gate again,
and is not ended again (no start loop, no exit loop). After the fix (LaunchServer.ini rewritten), quillmoor-ctl retry
makes it wait to start; the launcher, still at Starting on Gate, starts it and walks
on to StartOK. Store is not touched: the same process all along."""
import os
import re
import sys

from e2elib import RecordedServer, Run, main_wrapper, read_progress_block, server_record
from quillmoor import config
from quillmoor.errors import check, log
from quillmoor.processes import process_alive, read_text, wait_exit, wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]
FAILING = "/bin/sh -c 'echo giving up >&2; sleep 0.3; exit 3'"


def spawns(server):
    return re.findall(r": running .* as pid (\d+),", read_text(server.log))


def test():
    with Run("retry", overall_timeout=150) as run:
        run.status.wait_no_launcher()
        run.configure([RecordedServer(name, delay=0.2) for name in START], START, CLOSE)
        gate = run.servers["Gate"]
        fixed_command = gate.command
        gate.command = FAILING
        ini = os.path.join(gate.folder, "LaunchServer.ini")
        config.write_launch_server_ini(ini, run.library, gate)
        run.start_launch_servers()
        run.start_launcher("-AutoLaunch")

        code = wait_exit(gate.process, 60, "Gate's launch server, after the failed start")
        check(code == 0 and "exit command from Launcher" in read_text(gate.log),
              f"Gate's launch server ended with {code}:\n{read_text(gate.log)[-1500:]}")
        log("Gate's start failed; the launcher sent its launch server exit, which ended with 0")

        run.start_launch_server(gate)  # as Restart=always
        # It told the launcher Closed as it ended: the next one tells it nothing unasked, and a
        # launcher's exit would not end it either (the unit tests show that).
        wait_until(lambda: "Launcher connected; not telling it the state" in read_text(gate.log), 20,
                   "the launcher's link to Gate's launch server to be back")
        check(gate.process.poll() is None, "Gate's launch server ended again")
        since = read_text(gate.log).rsplit("=== launch server #", 1)[-1]
        check("exit command from" not in since, f"Gate's second launch server was told to exit:\n{since}")
        check(len(spawns(gate)) == 1, f"Gate was started {len(spawns(gate))} times: {spawns(gate)}")
        check("not starting it again until quillmoor-ctl retry Gate@Zone1" in read_text(gate.log),
              "Gate's launch server does not say why it holds")
        code, document = run.ctl_json("status")
        detail = [s for s in document["servers"] if s["name"] == gate.full_name][0]["detail"] or {}
        check(detail.get("state_name") == "Closed" and detail.get("last_failure") == "exited with code 3",
              f"Gate's detail after it came back: {detail}")
        log("Gate's launch server is back, Closed with the cause, started once, still running")

        out = run.ctl("retry", "Store@Zone1")
        check(out.returncode == 5 and "refused: its server runs (state StartOK" in out.stdout,
              f"retry of the running Store: exit {out.returncode}:\n{out.stdout}{out.stderr}")
        log(f"retry Store@Zone1 is refused: {out.stdout.splitlines()[0]}")

        gate.command = fixed_command
        config.write_launch_server_ini(ini, run.library, gate)
        out = run.ctl("retry", "Gate@Zone1")
        print(out.stdout, end="", flush=True)
        check(out.returncode == 0 and "retry: Gate@Zone1 WaitToStart (1)" in out.stdout,
              f"retry Gate@Zone1: exit {out.returncode}:\n{out.stdout}{out.stderr}")
        # The stall mark stands until the launcher hears the retry's WaitToStart.
        wait_until(lambda: server_record(read_progress_block(), "start", gate.full_name)["state"] != 5, 20,
                   "the launcher to hear that Gate waits to start again")
        run.wait_started(timeout=60)
        log("after the retry the launcher started Gate and Worker: StartOK")

        store = run.servers["Store"]
        check(len(store.times("start")) == 1 and not store.times("term"), f"Store was touched: {store.events()}")
        check(process_alive(store.events()[0]["pid"]), "Store's server no longer runs")
        check(len(spawns(gate)) == 2, f"Gate was started {len(spawns(gate))} times in all, not twice")
        log("Store is the same process as before the failure")
        # Gate went on to StartOK after quillmoor-ctl had ended: nothing was sent to its node.
        since = read_text(gate.log).rsplit("=== launch server #", 1)[-1]
        check('peer "Operator" has no endpoint' not in since,
              f"Gate's launch server sent its changes to quillmoor-ctl's node after it ended:\n{since[-1500:]}")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
