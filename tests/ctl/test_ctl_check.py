#!/usr/bin/env python3
"""quillmoor-ctl check against real launch servers and the real library with
CURVE, without a launcher: every case an operator meets before pressing Start,
each with its exit code and what the tool says of every server. (A launcher on this
machine comes before all of them: test_launcher_signals.py in tests/e2e.)

  all waiting                            0, ready to start
  a node name the servers do not allow   4, key refused, for every server
  a wrong public key for one listener    4, wrong listener key, for it alone
  a server the library settings lack     4, named, and not asked
  one launch server down                 4, nothing listens there
The cases with servers running stand in test_ctl_close.py (they need a launcher)."""
import shutil
import subprocess
import sys

from e2elib import RecordedServer, Run, main_wrapper
from quillmoor.errors import BlockInterference, check, log
from quillmoor.processes import wait_exit

START = ["Store", "Gate", "Worker"]
CLOSE = ["Gate", "Worker", "Store"]
FULL = [f"{name}@Zone1" for name in START]


def expect(run, case, args, code, states, links=None, problem=None):
    """check with args: its exit code, each server's state (None: no answer) and link word,
    and a problem line that holds the given text."""
    seen_code, document = run.ctl_json("check", "--timeout", "3", *args)
    other = document["runningLauncher"]
    if other is not None:
        raise BlockInterference(f"{case}: a launcher that is not this run's runs on this machine "
                                f"({other}), and check rightly puts it first")
    servers = {s["name"]: s for s in document["servers"]}
    check(seen_code == code, f"{case}: exit {seen_code}, not {code}: {document}")
    for name, state in states.items():
        check(name in servers, f"{case}: {name} is not in the table: {document}")
        check(servers[name]["stateName"] == state, f"{case}: {name} is {servers[name]}, not {state}")
    for name, link in (links or {}).items():
        check(servers[name]["link"] == link, f"{case}: {name}'s link is {servers[name]['link']}, not {link}")
    if problem is not None:
        check(any(problem in line for line in document["problems"]),
              f"{case}: no problem says {problem!r}: {document['problems']}")
    log(f"{case}: exit {seen_code}, {document['verdictText']}")
    return document


def test():
    with Run("ctl-check", overall_timeout=140) as run:
        run.status.wait_no_launcher()
        run.configure([RecordedServer(name) for name in START], START, CLOSE)
        run.start_launch_servers()
        subprocess.run([run.program("quillmoor-keygen"), "--dir", run.path("keys"), "Stranger"],
                       check=True, capture_output=True, timeout=20)

        waiting = {name: "WaitToStart" for name in FULL}
        document = expect(run, "all waiting", [], 0, waiting, {name: "connected" for name in FULL})
        check(document["verdict"] == "ready" and not document["problems"], f"all waiting: {document}")
        check(all(s["roundTripMs"] is not None for s in document["servers"]), f"no round trip: {document}")

        expect(run, "key not allowed", ["--name", "Stranger"], 4, {name: None for name in FULL},
               {name: "keyRefused" for name in FULL}, "Store@Zone1: refused Stranger's key")

        gate_key = run.path("keys", "Gate@Zone1.pub")
        shutil.copy(gate_key, run.path("Gate@Zone1.pub.right"))
        shutil.copy(run.path("keys", "Stranger.pub"), gate_key)
        expect(run, "wrong listener key", [], 4,
               {"Store@Zone1": "WaitToStart", "Gate@Zone1": None, "Worker@Zone1": "WaitToStart"},
               {"Gate@Zone1": "wrongListenerKey"}, "Gate@Zone1: the listener at tcp://127.0.0.1:")
        shutil.copy(run.path("Gate@Zone1.pub.right"), gate_key)

        with open(run.path("Quillmoor.ini"), encoding="ascii") as f:
            text = f.read()
        with open(run.path("Ghost.ini"), "w", encoding="ascii") as f:
            f.write(text.replace("[CloseFlow]\nServerCount=3\n", "[CloseFlow]\nServerCount=4\nServerName_3=Ghost\n"))
        document = expect(run, "a server the library settings lack", ["--config", "Ghost.ini"], 4,
                          {**waiting, "Ghost@Zone1": None}, None,
                          "Ghost@Zone1: not under [Endpoints] of NetBlock.ini")
        ghost = [s for s in document["servers"] if s["name"] == "Ghost@Zone1"][0]
        check(not ghost["asked"] and ghost["closeOrder"] == 3 and ghost["startOrder"] is None,
              f"Ghost@Zone1: {ghost}")

        worker = run.servers["Worker"]
        worker.process.terminate()
        check(wait_exit(worker.process, 20, "Worker's launch server") == 0, "Worker's launch server did not end with 0")
        expect(run, "one launch server down", [], 4,
               {"Store@Zone1": "WaitToStart", "Gate@Zone1": "WaitToStart", "Worker@Zone1": None},
               {"Worker@Zone1": "unreachable"}, "Worker@Zone1: nothing listens at tcp://127.0.0.1:")



if __name__ == "__main__":
    sys.exit(main_wrapper(test))
