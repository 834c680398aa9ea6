#!/usr/bin/env python3
"""quillmoor-ctl beside a launcher and after it, on real launch servers and real
HTTP servers, with CURVE:
  - status --watch, started before the launcher, prints every server's road to StartOK;
  - check, with the launcher at StartOK: already running, exit 0;
  - the launcher gone, close Gate: Gate alone is closed;
  - check: the mix Store StartOK, Gate Closed, Worker StartOK is named, exit 5;
  - close --all: Gate is skipped, Worker then Store are closed in close-flow order,
    each only once the one before it has ended; nothing is left running;
  - status --watch while Store's launch server is stopped (SIGTERM, as systemctl stop): the
    watch says it ended in order, not that its connection was lost;
  - exit --all: every other launch server ends with 0, on Operator's exit command."""
import json
import signal
import sys

from e2elib import RecordedServer, Run, main_wrapper
from quillmoor.errors import check, log
from quillmoor.processes import process_alive, read_text, wait_exit, wait_until
from quillmoor.status import STATE_CODES

START = ["Store", "Gate", "Worker"]
CLOSE = ["Gate", "Worker", "Store"]
FULL = [f"{name}@Zone1" for name in START]


def watched_states(path):
    """{server: [state names in the order the watch printed them]} from status --watch --json."""
    states = {}
    for line in read_text(path).splitlines():
        if line.startswith("{"):
            event = json.loads(line)
            if event.get("event") == "state":
                states.setdefault(event["server"], []).append(event["stateName"])
    return states


def ctl_text(run, *args, code=0):
    out = run.ctl(*args)
    check(out.returncode == code, f"quillmoor-ctl {' '.join(args)}: exit {out.returncode}, not {code}:\n"
                                  f"{out.stdout}{out.stderr}")
    log(f"quillmoor-ctl {' '.join(args)}: exit {out.returncode}")
    print(out.stdout, end="", flush=True)
    return out.stdout


def watch_the_start(run):
    path = run.path("watch.jsonl")
    watch = run.processes.spawn("quillmoor-ctl status --watch", [run.program("quillmoor-ctl"), "status", "--watch",
                                                                 "--json", "--timeout", "90"], run.root, path)
    run.start_launcher("-AutoLaunch")
    run.wait_started(timeout=60)
    log("the launcher is at StartOK")
    wait_until(lambda: all(watched_states(path).get(name, [])[-1:] == ["StartOK"] for name in FULL), 20,
               "the watch to print StartOK for every server")
    # The watch is this run's Operator node: it goes before the next quillmoor-ctl comes.
    watch.send_signal(signal.SIGINT)
    check(wait_exit(watch, 20, "the watch") == 130, "the watch did not end with 130 on SIGINT")
    for name, states in watched_states(path).items():
        codes = [STATE_CODES[state] for state in states]
        check(codes == sorted(set(codes)) and states[-1] == "StartOK",
              f"the watch printed {states} for {name}")
    log(f"the watch printed {watched_states(path)}")


def watch_an_orderly_end(run):
    path = run.path("watch-end.txt")
    watch = run.processes.spawn("quillmoor-ctl status --watch", [run.program("quillmoor-ctl"), "status", "--watch",
                                                                 "--timeout", "60"], run.root, path)
    wait_until(lambda: "verdict: every server answered" in read_text(path), 20, "the watch's first look")
    store = run.servers["Store"]
    store.process.send_signal(signal.SIGTERM)
    check(wait_exit(store.process, 20, "Store's launch server") == 0, "Store's launch server did not end with 0")
    wait_until(lambda: "server Store@Zone1 ended in order: " in read_text(path), 20,
               "the watch to say that Store's launch server ended in order")
    watch.send_signal(signal.SIGINT)
    check(wait_exit(watch, 20, "the watch") == 130, "the watch did not end with 130 on SIGINT")
    text = read_text(path)
    check("no answer" not in text, f"the watch took an orderly end for a lost link:\n{text}")
    log(next(line for line in text.splitlines() if "ended in order" in line))


def test():
    with Run("ctl-close", overall_timeout=140) as run:
        run.status.wait_no_launcher()
        run.configure([RecordedServer(name, delay=0.2) for name in START], START, CLOSE)
        run.start_launch_servers()
        watch_the_start(run)

        code, document = run.ctl_json("check")
        check(code == 0 and document["verdict"] == "running", f"check at StartOK: exit {code}: {document}")

        run.launcher.kill()
        wait_exit(run.launcher, 20, "the killed launcher")
        log("the launcher is gone; the servers run on")

        text = ctl_text(run, "close", "Gate")
        check("closed: Gate@Zone1 Closed (5) after " in text, "close Gate did not say Gate is closed")
        check(not run.servers["Worker"].times("term") and not run.servers["Store"].times("term"),
              "close Gate reached another server")

        code, document = run.ctl_json("check")
        check(code == 5 and document["verdict"] == "notReady", f"check on the mix: exit {code}: {document}")
        problems = "\n".join(document["problems"])
        for said in ("Gate@Zone1: is Closed, which holds until its launch server starts again",
                     "these states would keep a launcher at NotYetReady for good: Store@Zone1 StartOK (3), "
                     "Gate@Zone1 Closed (5), Worker@Zone1 StartOK (3)"):
            check(said in problems, f"check on the mix does not say {said!r}:\n{problems}")

        text = ctl_text(run, "close", "--all")
        lines = [line for line in text.splitlines() if line.startswith(("skip:", "closed:"))]
        check([line.split(" ")[1] for line in lines] == ["Gate@Zone1", "Worker@Zone1", "Store@Zone1"]
              and lines[0] == "skip: Gate@Zone1 Closed (5): does not run",
              f"close --all went another way:\n{text}")
        check("verdict: done: 2 closed, 1 did not run" in text, f"close --all:\n{text}")
        run.check_close_order()
        for server in run.servers.values():
            for event in server.events():
                check(not process_alive(event["pid"]), f"{server.name}'s server (pid {event['pid']}) still runs")
            check("close command from Operator" in read_text(server.log),
                  f"{server.name}'s launch server got no close command from Operator")
        log("nothing of the servers runs any more")

        watch_an_orderly_end(run)

        text = ctl_text(run, "exit", "--all")
        check("verdict: done: 2 launch server(s) ended, 1 did not run" in text, f"exit --all:\n{text}")
        for server in (run.servers["Gate"], run.servers["Worker"]):
            check(wait_exit(server.process, 20, f"launch server {server.full_name}") == 0,
                  f"launch server {server.full_name} did not end with 0")
            check("exit command from Operator" in read_text(server.log),
                  f"launch server {server.full_name} ended without Operator's exit command")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
