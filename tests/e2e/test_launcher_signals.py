#!/usr/bin/env python3
"""A launcher ended from outside. Gate's server fails in the middle of the start, so the
unattended launcher (-AutoLaunch, offscreen) stalls and holds the machine: quillmoor-ctl
check and status name it, its pid, stage and stall mark, and check's verdict is not
"ready to start" (exit 6). SIGTERM ends it as a closed window does: exit 143, one line
naming the signal, the launch center uninitialised and the blocks given back, so
quillmoor-status sees no launcher, check no longer names it, and the next copy claims the
single-instance block as the first copy. SIGINT ends that copy (offscreen) and SIGHUP
the next (with a real window, on an X server of the test's own) the same way, each with
128 + its number."""
import os
import re
import shutil
import signal
import subprocess
import sys

from e2elib import FailingServer, RecordedServer, Run, main_wrapper
from quillmoor.errors import BlockInterference, check, fail, log
from quillmoor.processes import read_text, tail, wait_until

START = ["Store", "Gate"]
CLOSE = ["Gate", "Store"]
# The signal, and the words of the launcher's one line about it.
SIGNALS = [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP")]
# After the first launcher: each signal to a copy without and with a window.
COPIES = [(signal.SIGINT, "SIGINT", False), (signal.SIGHUP, "SIGHUP", True)]


def start_display(run):
    """An X server of the run's own for a launcher with a real window: (environment, what it is)."""
    if shutil.which("Xvfb") is None:
        return {"QT_QPA_PLATFORM": "offscreen"}, "offscreen: no Xvfb on this machine (scripts/setup installs it)"
    number = next(n for n in range(140, 400) if not os.path.exists(f"/tmp/.X{n}-lock")
                  and not os.path.exists(f"/tmp/.X11-unix/X{n}"))
    path = run.path("xvfb.log")
    xvfb = run.processes.spawn("Xvfb", ["Xvfb", f":{number}", "-nolisten", "tcp"], run.root, path)

    def up():
        if xvfb.poll() is not None:
            fail(f"Xvfb :{number} ended with exit {xvfb.returncode}:\n{tail(path, 10)}")
        return os.path.exists(f"/tmp/.X11-unix/X{number}")
    wait_until(up, 20, f"Xvfb :{number} to listen")
    return {"QT_QPA_PLATFORM": "xcb", "DISPLAY": f":{number}"}, f"a window on Xvfb :{number}"


def check_names_launcher(run, pid, stage, stalled_at=None):
    """quillmoor-ctl check (text and JSON) and status name the launcher that runs here."""
    code, seen = run.ctl_json("check", "--timeout", "5")
    launcher = seen.get("runningLauncher")
    other = re.search(r"running launcher: pid (\d+)", run.ctl("status", "--timeout", "5").stdout)
    for found in ([launcher["pid"]] if launcher else []) + ([int(other.group(1))] if other else []):
        if found != pid:
            raise BlockInterference(f"quillmoor-ctl names pid {found}, not this run's launcher {pid}: "
                                    "another launcher on this machine took the single-instance block")
    check(code == 6 and seen["verdict"] == "launcherRuns",
          f"quillmoor-ctl check with a launcher running: exit {code}, verdict {seen['verdict']!r}: "
          f"{seen['verdictText']!r}")
    check(launcher is not None and launcher["pid"] == pid and launcher["stageName"] == stage,
          f"quillmoor-ctl check --json names the launcher as {launcher}, not pid {pid} at {stage}")
    check(f"kill -TERM {pid}" in seen["problems"][0], f"check's first problem: {seen['problems'][0]!r}")
    if stalled_at is not None:
        marks = launcher["marks"]
        check(len(marks) == 1 and marks[0]["kind"] == "stall" and marks[0]["server"] == stalled_at,
              f"check names the marks {marks}, not the stall at {stalled_at}")
    out = run.ctl("check", "--timeout", "5")
    check(out.returncode == 6 and "ready to start" not in out.stdout
          and f"running launcher: pid {pid}, stage {stage}" in out.stdout,
          f"quillmoor-ctl check (exit {out.returncode}) says:\n{out.stdout}")
    log("quillmoor-ctl check: " + out.stdout.strip().splitlines()[-1])
    out = run.ctl("status", "--timeout", "5")
    lines = [line for line in out.stdout.splitlines() if line.startswith("running launcher")]
    check(lines and lines[0].startswith(f"running launcher: pid {pid}, stage {stage}"),
          f"quillmoor-ctl status says:\n{out.stdout}")
    if stalled_at is not None:
        check(len(lines) == 2 and lines[1].startswith("running launcher stall: the start stands still at "
                                                      + stalled_at),
              f"quillmoor-ctl status shows the launcher as {lines}")
    for line in lines:
        log("quillmoor-ctl status: " + line)


def end_by_signal(run, process, number, name, log_path):
    """Sends the signal; checks the exit code, the one line and that the blocks are given back."""
    process.send_signal(number)
    try:
        code = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail(f"the launcher did not end within 30 s of {name}:\n{read_text(log_path)[-2000:]}")
    check(code == 128 + number, f"the launcher ended on {name} with exit code {code}, not {128 + number}")
    lines = [line for line in read_text(log_path).splitlines() if f"{name} received" in line]
    check(len(lines) == 1 and re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} quillmoor\[\d+\]: info: ", lines[0])
          and f"exit code {128 + number}" in lines[0],
          f"the launcher's lines about {name}: {lines}")
    log(f"{name}: exit {code}; the launcher says: {lines[0]}")
    out = run.status.call("-q")
    check(out.returncode != 0, f"quillmoor-status still sees a launcher after {name}")
    seen = run.status.json()
    check(seen.get("presence") != "held", f"quillmoor-status after {name}: {seen}")
    log(f"quillmoor-status after {name}: presence {seen.get('presence')}, exit {out.returncode}")


def test():
    with Run("signals", overall_timeout=140) as run:
        run.start([RecordedServer("Store", delay=0.2), FailingServer("Gate", seconds=0.3, exit_code=3)],
                  START, CLOSE)
        run.wait_stall("start", "Gate", "Closed", "Starting")
        first = run.launcher
        check_names_launcher(run, first.pid, "Starting", stalled_at=run.servers["Gate"].full_name)

        launcher_log = run.path("launcher.log")
        end_by_signal(run, first, *SIGNALS[0], launcher_log)
        code, seen = run.ctl_json("check", "--timeout", "5")
        check(seen["runningLauncher"] is None and code != 6 and seen["verdict"] != "launcherRuns",
              f"quillmoor-ctl check still names a launcher after SIGTERM (exit {code}): {seen['runningLauncher']}")
        log(f"quillmoor-ctl check after SIGTERM: exit {code}, {seen['verdictText']}")

        # Store runs and Gate is Closed: each next copy stays at NotYetReady, holding the machine.
        for number, name, window in COPIES:
            env, where = start_display(run) if window else ({"QT_QPA_PLATFORM": "offscreen"}, "offscreen")
            path = run.path(f"launcher-{name}.log")
            run.status.wait_no_launcher()
            copy = run.processes.spawn(f"launcher ({name})", [run.program("quillmoor")], run.root, path, env=env)
            log(f"a new copy, {where}, for {name}")

            def claimed():
                text = read_text(path)
                other = re.search(r"another copy runs as pid (\d+)", text)
                if other:
                    raise BlockInterference(f"the copy for {name} handed over to pid {other.group(1)}: another "
                                            "launcher on this machine took the single-instance block")
                return f"first copy, pid {copy.pid}" in text and "launch center initialised" in text
            wait_until(claimed, 30, f"the copy for {name} to claim the single-instance block as the first copy")
            wait_until(run.status.launcher_running, 30, f"quillmoor-status to see the copy for {name}")
            check_names_launcher(run, copy.pid, "NotYetReady")
            end_by_signal(run, copy, number, name, path)


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
