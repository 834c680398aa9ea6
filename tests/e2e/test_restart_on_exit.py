#!/usr/bin/env python3
"""Without systemd: three launch servers started once with --restart-on-exit carry
two whole roads in a row. Each road is a launcher (offscreen, AutoExit on) with
-AutoLaunch to StartOK, then a second copy with -AutoLaunchClose: the launcher
closes the group, sends every launch server the exit command and ends with 0.
Each launch server closes its server, reads its file again (a change made
while the first road runs shows in the second) and is back in WaitToStart in
the same process, so the second road needs nothing started by
hand. A stop signal still ends a launch server, with 0."""
import os
import signal
import sys

from e2elib import RecordedServer, Run, main_wrapper
from quillmoor.errors import check, log
from quillmoor.processes import read_text, wait_exit, wait_until

START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]
ROADS = 2


class RestartingRun(Run):
    def spawn_launch_server(self, server):
        argv = [self.program("quillmoor-launchserver"), "--config", "LaunchServer.ini", "--restart-on-exit"]
        return self.processes.spawn(f"launch server {server.full_name}", argv, server.folder, server.log,
                                    show_stdout=self.show_output, netns=server.netns)


def ready_lines(server):
    return [line for line in read_text(server.log).splitlines() if "ready for commands" in line]


def check_start_order(run, number):
    """This road's starts: each server started only once the one before it was serving."""
    for before, after in zip(START, START[1:]):
        serving = run.servers[before].times("listening")
        started = run.servers[after].times("start")
        check(len(serving) >= number and len(started) >= number and started[number - 1] >= serving[number - 1],
              f"road {number}: {after} was started before {before} was serving ({started} / {serving})")


def road(run, number, pids):
    run.status.wait_no_launcher()
    run.start_launcher("-AutoLaunch")
    run.wait_started(timeout=60)
    run.check_servers_answer()
    check_start_order(run, number)
    log(f"road {number}: StartOK, every server answers")
    run.run_second_copy("-AutoLaunchClose")
    code = run.wait_launcher_end(timeout=60)
    check(code == 0, f"road {number}: the launcher ended with exit code {code}, not 0")
    run.check_close_order()
    run.check_closed_block()
    run.check_after_close()
    for server in run.servers.values():
        wait_until(lambda: len(ready_lines(server)) == number + 1, 20,
                   f"road {number}: launch server {server.full_name} to be back in WaitToStart")
        check(server.process.poll() is None and server.process.pid == pids[server.name],
              f"road {number}: launch server {server.full_name} is not the process started first")
        check(read_text(server.log).count(f"exit command from Launcher") == number,
              f"road {number}: {server.full_name} did not get exactly one exit command per road")
        check(len(server.times("start")) == number and len(server.times("end")) == number,
              f"road {number}: {server.name} started {len(server.times('start'))} and ended "
              f"{len(server.times('end'))} times")
        log(f"road {number}: {server.full_name} (pid {server.process.pid}) {ready_lines(server)[-1].strip()}")
    log(f"road {number}: the launcher ended with 0; every launch server is back in WaitToStart in its own process")


def test():
    with RestartingRun("restart-on-exit", overall_timeout=200) as run:
        run.status.wait_no_launcher()
        run.configure([RecordedServer("Store", delay=0.3), RecordedServer("Gate", delay=0.2),
                       RecordedServer("Worker", delay=0.1)], START, CLOSE)
        run.start_launch_servers()
        pids = {name: server.process.pid for name, server in run.servers.items()}
        # Read at the next start only: the second road's Worker runs the changed command.
        worker = run.servers["Worker"]
        ini = os.path.join(worker.folder, "LaunchServer.ini")
        text = read_text(ini)
        check("--delay 0.1" in text, f"{ini}: no --delay 0.1 to change")
        with open(ini, "w", encoding="utf-8") as handle:
            handle.write(text.replace("--delay 0.1", "--delay 0.15"))
        for number in range(1, ROADS + 1):
            road(run, number, pids)
        run.report_road()
        lines = ready_lines(worker)
        check("--delay 0.1)" in lines[0] and all("--delay 0.15)" in line for line in lines[1:]),
              f"Worker's launch server did not read its changed file again: {lines}")
        check("Worker@Zone1: starting again from LaunchServer.ini (--restart-on-exit)" in read_text(worker.log),
              "no line says the launch server starts again")
        for server in run.servers.values():
            server.process.send_signal(signal.SIGTERM)
            code = wait_exit(server.process, 20, f"launch server {server.full_name} after SIGTERM")
            check(code == 0, f"launch server {server.full_name} ended with {code} on SIGTERM, not 0")
            check(len(ready_lines(server)) == ROADS + 1, f"{server.full_name} started again after SIGTERM")
        log("SIGTERM ends each launch server with 0, without a new start")


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
