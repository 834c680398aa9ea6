"""The road as the launch servers saw it: every state with its time, how long each
server took, and the launcher's hand-overs from one server to the next.

The launch servers' logs are the witnesses: each line carries a millisecond time
stamp taken where the command arrived or the state changed, with no launcher
timer in between, so the gap from one server's report to the next server's
command is the launcher's own hand-over time."""
import datetime
import re

from .config import LAUNCHER

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \w+: (\S+): (.*)$")
START, STARTED = f"start from {LAUNCHER}", "state StartOK"
CLOSE, CLOSED = f"close command from {LAUNCHER}", "state Closed"


def read_log(path, full_name):
    """(time, what) for every state and every command from the launcher in a launch server's log;
    a command loses what follows its colon, so that it reads the same in every run."""
    events = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return events
    for line in lines:
        m = LINE.match(line)
        if not m or m.group(2) != full_name:
            continue
        what = m.group(3)
        if what.startswith(("start from", "close command from")):
            what = what.split(":")[0]
        if what.startswith("state ") or what.endswith(f" from {LAUNCHER}"):
            t = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            events.append((t, what))
    return events


def first_times(events):
    """{(name, what): first time} from (time, name, what) in any order."""
    first = {}
    for t, name, what in sorted(events, key=lambda event: event[0]):
        first.setdefault((name, what), t)
    return first


def handovers(first, order, done, command):
    """(from, to, report time, command time) for each pair of neighbours in a flow: from the
    report that finished one server to the command that reached the next; None where missing."""
    return [(a, b, first.get((a, done)), first.get((b, command))) for a, b in zip(order, order[1:])]


def print_timeline(events):
    """Every event relative to the first; the sort is stable, so same-millisecond lines keep their order."""
    events = sorted(events, key=lambda event: event[0])
    for t, name, what in events:
        print(f"  +{t - events[0][0]:7.3f} s  {name:<7} {what}")


def print_road(servers, start_order, close_order):
    """The timeline of the servers' launch-server logs, each server's start and close time, and
    the hand-overs on the way up and down. servers: {name: Server}."""
    events = [(t, name, what) for name in start_order
              for t, what in read_log(servers[name].log, servers[name].full_name)]
    if not events:
        return
    print_timeline(events)
    first = first_times(events)

    def ms(a, b):
        return "      -" if a is None or b is None else f"{(b - a) * 1000:7.0f}"

    def took(name, command, done):
        return ms(first.get((name, command)), first.get((name, done)))
    print()
    print("  server   start command -> StartOK   close command -> Closed")
    for name in start_order:
        print(f"  {name:<7}  {took(name, START, STARTED)} ms{'':13}{took(name, CLOSE, CLOSED)} ms")
    print()
    for way, order, done, command in (("up", start_order, STARTED, START), ("down", close_order, CLOSED, CLOSE)):
        gaps = [f"{a}->{b} {ms(report, sent).strip()} ms"
                for a, b, report, sent in handovers(first, order, done, command)]
        print(f"  hand-overs on the way {way}: {', '.join(gaps)}")
    print("  (a report waits for the launcher's next 300 ms drain: 0 to 300 ms per hand-over)")
