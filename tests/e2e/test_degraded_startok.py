#!/usr/bin/env python3
"""Both servers run and the launcher is at StartOK. Gate's server is killed: its launch server
reports Closed; the launcher stays at StartOK (its stage machine has no way back) but marks
Gate degraded in the same write that stores the report, warns once, and quillmoor-status
ends with 9 with a degraded: line, a degraded list in its JSON, and with --wait StartOK too.
Then Store's launch server is killed outright: nothing reports any more, and once its link
has been gone for longer than the library's heartbeat time-out Store is marked too, for
its link."""
import json
import os
import signal
import sys
import time

from e2elib import RecordedServer, Run, main_wrapper, read_progress_block, server_record
from quillmoor.errors import check, log
from quillmoor.processes import read_text, wait_until

START = ["Store", "Gate"]
CLOSE = ["Gate", "Store"]
HEARTBEAT_TIMEOUT_MS = 3000  # the library's default; the run's NetBlock.ini does not change it


def degraded_of(full_name):
    return server_record(read_progress_block(), "start", full_name)["degraded"]


def launcher_lines(run, text):
    return [line for line in read_text(run.path("launcher.log")).splitlines() if text in line]


def server_pid(server):
    return [e["pid"] for e in server.events() if e["event"] == "start"][-1]


def test():
    with Run("degraded-startok", overall_timeout=120) as run:
        run.start([RecordedServer("Store", delay=0.2), RecordedServer("Gate", delay=0.2)], START, CLOSE)
        store, gate = run.servers["Store"], run.servers["Gate"]
        run.wait_started(timeout=60)
        before = run.status.call("-q")
        check(before.returncode == 0, f"quillmoor-status at StartOK: exit {before.returncode}, not 0")

        os.kill(server_pid(gate), signal.SIGKILL)
        log("killed Gate's server at StartOK")
        mark = wait_until(lambda: degraded_of(gate.full_name), 30, "the progress block to mark Gate degraded")
        block = read_progress_block()
        record = server_record(block, "start", gate.full_name)
        check(mark["cause"] == "state" and mark["state"] == 5 and record["state"] == 5
              and mark["since"] == record["stateTime"],
              f"Gate's degraded mark ({mark}) did not come with its Closed report ({record})")
        check(server_record(block, "close", gate.full_name)["degraded"] == mark,
              "Gate's close-flow record carries another mark")
        check(block["stage"] == 3 and degraded_of(store.full_name) is None,
              f"stage {block['stage']}, Store's mark {degraded_of(store.full_name)}")

        out = run.status.call()
        check(out.returncode == 9 and f"degraded: {gate.full_name} reports Closed (5) at StartOK, since" in out.stdout,
              f"quillmoor-status: exit {out.returncode}:\n{out.stdout}")
        log("quillmoor-status: exit 9: " + next(line for line in out.stdout.splitlines() if line.startswith("degraded:")))
        out = run.status.call("--json")
        listed = json.loads(out.stdout).get("degraded")
        check(out.returncode == 9 and [d["server"] for d in listed] == [gate.full_name]
              and listed[0]["cause"] == "state" and listed[0]["stateName"] == "Closed",
              f"quillmoor-status --json: exit {out.returncode}, degraded {listed}")
        out = run.status.call("--wait", "StartOK", "--timeout", "20", "-q", timeout=30)
        check(out.returncode == 9 and gate.full_name in out.stderr,
              f"quillmoor-status --wait StartOK: exit {out.returncode}: {out.stderr!r}")
        log(f"quillmoor-status --wait StartOK: exit 9: {out.stderr.strip()}")
        lines = launcher_lines(run, f"{gate.full_name} is degraded")
        check(len(lines) == 1 and "warning" in lines[0] and "reports Closed (5)" in lines[0],
              f"the launcher's lines about Gate: {lines}")
        log(f"the launcher says: {lines[0]}")

        # Store's launch server ends without a word; its server may outlive it.
        store_pid = server_pid(store)
        killed = time.time()
        store.process.kill()
        store.process.wait(timeout=10)
        log("killed Store's launch server at StartOK")
        try:
            mark = wait_until(lambda: degraded_of(store.full_name), 30,
                              "the progress block to mark Store degraded for its link")
        finally:
            try:
                os.kill(store_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        check(mark["cause"] == "link" and mark["state"] == 3, f"Store's mark: {mark}")
        check(mark["since"] - killed * 1000 > HEARTBEAT_TIMEOUT_MS,
              f"Store was marked {mark['since'] - killed * 1000:.0f} ms after its launch server was killed, "
              f"before the heartbeat time-out of {HEARTBEAT_TIMEOUT_MS} ms")
        lines = launcher_lines(run, f"{store.full_name} is degraded")
        check(len(lines) == 1 and "the link to its launch server has been gone for more than 3.0 s" in lines[0],
              f"the launcher's lines about Store: {lines}")
        log(f"the launcher says: {lines[0]}")
        listed = run.status.json().get("degraded")
        check(sorted(d["server"] for d in listed) == sorted([gate.full_name, store.full_name]),
              f"quillmoor-status --json lists {listed}")
        check(run.launcher.poll() is None, "the launcher ended")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
