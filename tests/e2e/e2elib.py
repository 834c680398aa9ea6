"""What the end-to-end tests add to the quillmoor library (python/quillmoor): servers
that write down their own road, the checks the tests share, network namespaces,
and the entry that turns a test's outcome into CTest's exit codes.

The servers' own records (e2e_server.py) are the witnesses of the checks: when a
server was started, opened its port, was asked to stop and ended, independent of
what the launcher or a launch server says about it."""
import json
import os
import re
import shutil
import sys
import time
from dataclasses import dataclass

import quillmoor.run
from quillmoor.config import Server, free_ports
from quillmoor.errors import RunFailure, check, fail, log
from quillmoor.netns import Namespaces
from quillmoor.processes import process_alive, read_text, tail, wait_until
from quillmoor.road import print_timeline
from quillmoor.status import read_start_state_block, state_text
from progressblock import read_progress_block, server_record
from roadplot import read_road_svg

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
# "2026-12-17 15:50:07.123 quillmoor[4242]: info: start -> Store@Zone1"
LAUNCHER_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) quillmoor\[\d+\]: (?:info|warning|error): (.*)$")
HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class RecordedServer(Server):
    """A real HTTP server (e2e_server.py) that takes delay seconds to open its port and
    records every step of its road in server.jsonl."""
    delay: float = 0.2

    @property
    def record(self):
        return os.path.join(self.folder, "server.jsonl")

    def events(self):
        text = read_text(self.record)
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def times(self, event):
        return [e["t"] for e in self.events() if e["event"] == event]


@dataclass
class FailingServer(Server):
    """A server that ends by itself with exit_code after seconds, while its readiness check
    still waits: its launch server reports Closed in the middle of the start."""
    seconds: float = 0.3
    exit_code: int = 3


class Run(quillmoor.run.Run):
    """A run in a temporary folder, with the checks the tests share."""

    def __init__(self, name, overall_timeout, instance=None):
        super().__init__(f"e2e-{name}", overall_timeout=overall_timeout, instance=instance)
        log(f"run directory {self.root}")

    def report_failure(self, error):
        super().report_failure(error)
        for server in self.servers.values():
            if not isinstance(server, RecordedServer):
                continue
            record = tail(server.record, 12) or "(nothing written)"
            print(f"--- {server.name} record: {server.record}\n{record.rstrip()}", flush=True)

    def configure(self, servers, start_order, close_order, launcher_netns=None):
        ports = iter(free_ports(2 * len(servers)))
        for s in servers:
            s.block_port, s.http_port = next(ports), next(ports)
            s.settings = {"StartTimeout": 60000, "StopTimeout": 5000}
            if isinstance(s, FailingServer):
                s.command = f"sh -c 'sleep {s.seconds:g}; exit {s.exit_code}'"
                s.ready = {"Check": "delay", "Delay": 30000}
                continue
            s.command = (f"python3 ../e2e_server.py --name {s.name} --port {s.http_port} --record server.jsonl"
                         f" --delay {s.delay:g}")
            s.ready = {"Check": "tcp", "Port": s.http_port, "Interval": 10}
        super().configure(servers, start_order, close_order, launcher_netns)
        shutil.copy(os.path.join(HERE, "e2e_server.py"), self.root)

    def start(self, servers, start_order, close_order, launcher_netns=None):
        """Where every test begins: no other launcher, the configuration, the launch servers,
        then the launcher with -AutoLaunch."""
        self.status.wait_no_launcher()
        self.configure(servers, start_order, close_order, launcher_netns)
        self.start_launch_servers()
        self.start_launcher("-AutoLaunch")

    def start_launch_server(self, server):
        self.start_launch_servers([server])

    def close_by_second_copy(self):
        """The unattended close: a second copy hands over, the first closes every
        server in order, runs AfterClose.sh and ends with 0; then every check of the end."""
        self.run_second_copy("-AutoLaunchClose")
        self.check_closed_end()

    def check_closed_end(self):
        code = self.wait_launcher_end(timeout=60)
        check(code == 0, f"the launcher ended with exit code {code}, not 0")
        log("the launcher ended with exit code 0")
        self.wait_launch_servers_end()
        self.check_close_order()
        self.check_closed_block()
        self.check_after_close()
        self.report_road()

    def check_servers_answer(self):
        for server in self.servers.values():
            code, body = self.http_get(server)
            check(code == 200 and server.name in body,
                  f"{server.name} on port {server.http_port}: HTTP {code}, body {body[:80]!r}")
        log("every server answers HTTP GET")

    def check_start_order(self):
        """Each server was started only after the one before it in the start flow was serving."""
        for before, after in zip(self.start_order, self.start_order[1:]):
            a, b = self.servers[before], self.servers[after]
            check(a.times("listening"), f"{before} never opened its port")
            serving = a.times("listening")[-1]
            for started in b.times("start"):
                check(started >= serving,
                      f"{after} was started {serving - started:.3f} s before {before} was serving")
        for name in self.start_order:
            check(self.servers[name].times("listening"), f"{name} never opened its port")

    def check_close_order(self):
        """Each server was asked to stop only after the one before it in the close flow had ended,
        and the first only after every server was serving."""
        last_serving = max(self.servers[n].times("listening")[-1] for n in self.start_order)
        first = self.servers[self.close_order[0]]
        check(first.times("term") and first.times("term")[-1] >= last_serving,
              f"the close began at {self.close_order[0]} before every server was serving")
        for before, after in zip(self.close_order, self.close_order[1:]):
            a, b = self.servers[before], self.servers[after]
            check(a.times("end"), f"{before} never ended")
            check(b.times("term"), f"{after} was never asked to stop")
            check(b.times("term")[-1] >= a.times("end")[-1],
                  f"{after} was asked to stop {a.times('end')[-1] - b.times('term')[-1]:.3f} s "
                  f"before {before} had ended")
        for name in self.close_order:
            check(self.servers[name].times("end"), f"{name} never ended")

    def check_closed_block(self):
        stage, text = read_start_state_block(self.status.start_state_block)
        expected = state_text(self.close_order, "Closed")
        check(stage == 5, f"the start-state block ends at stage {stage}, not ClosedOK (5)")
        check(text == expected, f"the start-state block holds {text!r}, expected the close flow's {expected!r}")
        seen = self.status.json()
        check(seen.get("stageName") == "ClosedOK" and seen.get("presence") == "abandoned",
              f"quillmoor-status after the end: {seen}")
        listed = seen.get("servers", [])
        check([s["name"] for s in listed] == sorted(self.servers[n].full_name for n in self.close_order)
              and all(s["stateName"] == "Closed" for s in listed),
              f"quillmoor-status lists {seen.get('servers')}")

    def check_after_close(self):
        super().check_after_close()
        check("AfterClose.sh: every server is closed" in read_text(self.path("launcher.log")),
              "AfterClose.sh's output is missing")

    def wait_stall(self, walk, server, state, stage, timeout=40):
        """The stall mark, once quillmoor-status --json shows one, checked against the
        block's own bytes and the launcher's one line about it. Returns the block."""
        full_name = self.servers[server].full_name
        seen = wait_until(lambda: self.status.json().get("stall"), timeout,
                          f"the progress block to mark the {walk} as standing still")
        log(f"quillmoor-status: stall {seen}")
        check(seen["flow"] == walk and seen["server"] == full_name and seen["stateName"] == state
              and seen["stageName"] == stage,
              f"the stall mark names {seen}, not {full_name} at {state} in the {walk} at {stage}")
        block = read_progress_block("/dev/shm/" + self.status.blocks[2])
        stall = block["stall"]
        check(stall is not None and stall["server"] == full_name and stall["since"] > 0,
              f"the progress block's own stall mark: {stall}")
        lines = [line for line in read_text(self.path("launcher.log")).splitlines()
                 if f"the {walk} stands still at {full_name}" in line]
        check(len(lines) == 1 and "quillmoor-ctl close --all" in lines[0],
              f"the launcher's lines about the stall: {lines}")
        log(f"the launcher says: {lines[0]}")
        return block

    def check_wait_stalled(self, stage, server, state, walk_stage):
        """quillmoor-status --wait gives up with 8 and names the server, its state and the stage."""
        out = self.status.call("--wait", stage, "--timeout", "20", "-q", timeout=30)
        check(out.returncode == 8, f"quillmoor-status --wait {stage}: exit {out.returncode}, not 8: {out.stderr!r}")
        full_name = self.servers[server].full_name
        check(full_name in out.stderr and f"reports {state}" in out.stderr and f"at {walk_stage}" in out.stderr,
              f"quillmoor-status --wait {stage} says {out.stderr!r}")
        log(f"quillmoor-status --wait {stage}: exit 8: {out.stderr.strip()}")

    def read_launcher_road(self):
        """The launcher's own lines as (epoch seconds, text); each must start with its time.
        Lines of other writers in the same log (the network library, AfterClose.sh) are skipped."""
        road = []
        for line in read_text(self.path("launcher.log")).splitlines():
            if "quillmoor[" not in line.split(": ", 1)[0]:
                continue
            found = LAUNCHER_LINE.match(line)
            check(found, f"a launcher line without its time in front: {line!r}")
            stamp = time.mktime(time.strptime(found.group(1), "%Y-%m-%d %H:%M:%S")) + int(found.group(2)) / 1000
            road.append((stamp, found.group(3)))
        check([t for t, _ in road] == sorted(t for t, _ in road), "the launcher's lines go back in time")
        return road

    def check_launcher_road(self):
        """The start and the close read from the launcher's log alone: each server's command, then
        its state changes, in flow order, and each command's line before the server's own record of it."""
        road = self.read_launcher_road()
        texts = [text for _, text in road]

        def at(text):
            check(text in texts, f"the launcher's log has no line {text!r}; its road:\n" + "\n".join(texts))
            return texts.index(text)

        expected = []
        for name in self.start_order:
            full = self.servers[name].full_name
            expected += [f"start -> {full}", f"{full}: WaitToStart -> Starting", f"{full}: Starting -> StartOK"]
        expected.append("stage: Starting -> StartOK")
        for name in self.close_order:
            full = self.servers[name].full_name
            expected += [f"close -> {full}", f"{full}: StartOK -> Closing", f"{full}: Closing -> Closed"]
        expected.append("stage: Closing -> ClosedOK")
        places = [at(text) for text in expected]
        check(places == sorted(places), "the launcher's road is out of order: " +
              ", ".join(f"{texts[p]!r}" for p in places))
        for name in self.close_order:
            full = self.servers[name].full_name
            check(at(f"exit -> {full}") > at(f"{full}: Closing -> Closed"), f"exit went to {full} before Closed")
        for name in self.start_order:
            sent = road[at(f"start -> {self.servers[name].full_name}")][0]
            started = self.servers[name].times("start")
            # The log's time is cut to the millisecond.
            check(started and sent <= started[0] + 0.001,
                  f"the launcher logged start -> {name} at {sent:.3f}, after {name} started at {started[0]:.3f}")
        for line in expected[:3] + expected[-4:]:
            log(f"launcher road: {road[at(line)][1]} ({time.strftime('%H:%M:%S', time.localtime(road[at(line)][0]))})")
        log(f"the launcher's log reads the whole road: {len(expected)} lines in order")

    def check_road_plot(self, started=None, closed=(), stall=None):
        """quillmoor-status --plot: its picture read back and held against the progress block's
        own bytes and the servers' own records. started: the servers whose start finished (all
        by default); closed: those whose close finished; stall: the server marked in red."""
        started = self.start_order if started is None else started
        path = self.path("road.svg")
        out = self.status.call("--plot", path)
        check(out.returncode == 0, f"quillmoor-status --plot: exit {out.returncode}: {out.stderr!r}")
        svg = read_road_svg(path)
        block = read_progress_block()
        full = {name: self.servers[name].full_name for name in self.servers}
        check(svg["rows"] == [full[name] for name in self.start_order],
              f"the picture's rows {svg['rows']}, not the start flow's order {self.start_order}")
        road = {r["name"]: r["road"] for r in block["start"]["servers"]}
        check(all(road[full[n]] is not None for n in self.start_order), "the progress block has no road times")
        origin = min(t for times in road.values() for t in times.values() if t)

        # Each finished start: the wait for Starting, then the server's own start, in start-flow order.
        expected = []
        for name in started:
            times = road[full[name]]
            check(0 < times["startCommand"] <= times["starting"] <= times["startOk"],
                  f"{name}'s road in the block: {times}")
            expected += [(full[name], "wait", times["startCommand"] - origin, times["starting"] - origin),
                         (full[name], "starting", times["starting"] - origin, times["startOk"] - origin)]
            # The launcher's times hold what the server itself saw: it was started after
            # the command, and opened its port before the launcher took its StartOK.
            server = self.servers[name]
            if hasattr(server, "times"):
                check(server.times("start")[0] * 1000 >= times["startCommand"],
                      f"{name} started before its start command: {server.times('start')} {times}")
                check(server.times("listening")[0] * 1000 <= times["startOk"] + 1,
                      f"{name} listened only after its StartOK: {server.times('listening')} {times}")
        seen = [(b["server"], b["kind"], b["from"], b["to"]) for b in svg["start"]
                if b["server"] in {full[n] for n in started}]
        check(seen == expected, f"the picture's start bars {seen}, not {expected}")

        seen = [(b["server"], b["from"], b["to"]) for b in svg["close"] if not b["open"]]
        expected = [(full[n], road[full[n]]["closeCommand"] - origin, road[full[n]]["closed"] - origin)
                    for n in self.close_order if n in closed]
        check(seen == expected, f"the picture's close bars {seen}, not {expected} (the close flow's order)")

        if stall is None:
            check(svg["marks"] == [], f"the picture marks {svg['marks']}")
        else:
            marks = svg["marks"]
            check(len(marks) == 1 and marks[0]["server"] == full[stall] and marks[0]["what"] == "stall"
                  and f"stands still at {full[stall]}" in marks[0]["text"] and svg["markFill"] == "#d62728",
                  f"the picture's red marks {marks}, not {stall}'s stall")
            check(any(b["server"] == full[stall] and b["open"] for b in svg["start"] + svg["close"]),
                  f"{stall}'s road is not drawn as not over: {svg['start']} {svg['close']}")
        log(f"quillmoor-status --plot drew {len(svg['rows'])} rows, {len(svg['start'])} start and "
            f"{len(svg['close'])} close bars, {len(svg['marks'])} marks: {path}")
        return path

    def report_road(self):
        """Prints every server's own road, relative to the first start."""
        print_timeline([(e["t"], name, e["event"]) for name, s in self.servers.items() for e in s.events()])
        sys.stdout.flush()


def main_wrapper(test):
    """Runs one test function; exit 0 on success, 1 on failure, SKIP when it cannot run here."""
    name = os.path.basename(sys.argv[0])
    try:
        code = test()
    except RunFailure as error:
        print(f"{name}: FAILED: {error}", flush=True)
        return 1
    if code == SKIP:
        return SKIP
    print(f"{name}: passed", flush=True)
    return 0


def three_hosts(run, delays):
    """The launcher's host L and two server hosts: B runs Store and Worker, C runs Gate.
    Returns (servers, namespaces, {host: (device in L, device in the host)})."""
    spaces = Namespaces(run)
    host_l, host_b, host_c = spaces.add("l"), spaces.add("b"), spaces.add("c")
    links = {host_b: spaces.link(host_l, "10.201.1.1", host_b, "10.201.1.2"),
             host_c: spaces.link(host_l, "10.201.2.1", host_c, "10.201.2.2")}
    servers = [RecordedServer("Store", delay=delays.get("Store", 0.5), netns=host_b, host="10.201.1.2"),
               RecordedServer("Gate", delay=delays.get("Gate", 0.5), netns=host_c, host="10.201.2.2"),
               RecordedServer("Worker", delay=delays.get("Worker", 0.5), netns=host_b, host="10.201.1.2")]
    return servers, spaces, host_l, links


def skip_without_namespaces():
    why = Namespaces.available()
    if why:
        print(f"{os.path.basename(sys.argv[0])}: SKIPPED: {why}", flush=True)
        return True
    return False
