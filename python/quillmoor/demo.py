"""The demo (scripts/demo builds first, then runs this): the launcher starts three
real servers (python3's HTTP server, each on its own loopback port) in one order
through three launch servers, with CURVE keys, and closes them in another order.

With a display the window opens and presses Start by itself; Close is the user's.
Headless, a second copy with -AutoLaunchClose hands over at StartOK, the first
closes everything, runs AfterClose.sh and ends with 0; the demo checks each step
and ends with 0 only when all went well. Everything lives in demo-run/.

With --fail NAME that server exits with code 3 as it starts: the launcher's start
stalls, quillmoor-status says so at once, quillmoor-ctl closes what runs and shows
the cause."""
import argparse
import os
import re
import sys
import urllib.error
import urllib.request

from .config import Server, free_ports
from .errors import Interrupted, RunFailure, check
from .processes import read_text, wait_exit
from .road import print_road
from .run import Run

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
START = ["Store", "Gate", "Worker"]
CLOSE = ["Gate", "Worker", "Store"]


def say(text):
    print(f"\n\033[1m== {text}\033[0m")


def note(text):
    print(f"demo: {text}")


class DemoRun(Run):
    """A run in demo-run/ whose programs talk on the terminal, and that fails in the demo's words."""

    def __init__(self):
        super().__init__("demo", root=os.path.join(REPO, "demo-run"), bin_dir=os.path.join(REPO, "build", "bin"),
                         show_output=True)

    def report_failure(self, error):
        if isinstance(error, Interrupted):
            print("\ndemo: interrupted; ending everything it started", file=sys.stderr)
            return
        print(f"\ndemo: FAILED: {error}", file=sys.stderr)
        self.print_logs(12, base=REPO)


def set_up(run, failing=None):
    say("Setting up demo-run/: keys, NetBlock.ini, Quillmoor.ini, three launch servers")
    ports = free_ports(2 * len(START))
    servers = [Server(name, block_port=block, http_port=http,
                      command=failing_command() if name == failing else
                      f"python3 -m http.server {http} --bind 127.0.0.1 --directory htdocs",
                      ready={"Check": "tcp", "Port": http})
               for name, block, http in zip(START, ports, ports[len(START):])]
    run.configure(servers, START, CLOSE)
    note("CURVE keys for Launcher, Operator (quillmoor-ctl), Store@Zone1, Gate@Zone1 and Worker@Zone1 "
         "in demo-run/keys/")
    if failing:
        note(f"{failing}'s server is made to fail: {failing_command()}")
    for server in servers:
        os.makedirs(os.path.join(server.folder, "htdocs"))
        with open(os.path.join(server.folder, "htdocs", "index.html"), "w", encoding="ascii") as page:
            page.write(f"<h1>{server.name}</h1>\n")
    note(f"start order: {' '.join(START)}; close order: {' '.join(CLOSE)}")

    say("Starting the three launch servers")
    run.start_launch_servers(timeout=15)
    for server in servers:
        note(f"{server.full_name} listens on tcp://127.0.0.1:{server.block_port} "
             f"and will run an HTTP server on port {server.http_port}")


def draw_road(run, why):
    """quillmoor-status --plot: the road as a picture, demo-run/road.svg."""
    say(f"quillmoor-status --plot demo-run/road.svg: {why}")
    out = run.status.call("--plot", run.path("road.svg"))
    code = show(out)
    check(code == 0, f"quillmoor-status --plot ended with exit code {code}")
    note("open demo-run/road.svg in a browser or an image viewer: one row per server, "
         "start and close bars, what went wrong in red")


def window_road(run, watch):
    run.start_launcher("-AutoLaunch", window=True)
    note("the window is open and presses Start by itself once every server waits to be started.")
    note("Press Close when you like (AutoExit ticked: the launch servers end too), then close the window.")
    code = run.wait_launcher_end(86400)
    check(code == 0, f"the launcher ended with exit code {code}")
    wait_exit(watch, 10, "quillmoor-status --watch")
    draw_road(run, "the road from the progress block the launcher left behind")
    say("The road, from the launch servers' logs")
    print_road(run.servers, START, CLOSE)
    say("The window is closed; the demo ends everything it started")


def headless_road(run, watch):
    launcher = run.start_launcher("-AutoLaunch")
    note(f"quillmoor -AutoLaunch runs offscreen as pid {launcher.pid}")
    run.wait_started(timeout=90)
    say("StartOK: every server runs")
    for server in run.servers.values():
        status, body = run.http_get(server)
        check(status == 200 and server.name in body, f"{server.name} does not answer on port {server.http_port}")
        note(f"{server.name} serves http://127.0.0.1:{server.http_port}/ (HTTP {status})")

    say("A second copy with -AutoLaunchClose hands over to the first")
    run.run_second_copy("-AutoLaunchClose", timeout=30)
    for said in re.findall(r"^quillmoor\[\d+\]: [a-z]+: (.*)$", read_text(run.path("second-copy.log")), re.M):
        note(f"second copy: {said}")

    code = run.wait_launcher_end(90)
    check(code == 0, f"the launcher ended with exit code {code}, not 0")
    run.check_after_close()
    run.wait_launch_servers_end(20)
    wait_exit(watch, 10, "quillmoor-status --watch")
    say("The launcher ended with exit code 0; every launch server got the exit command and ended")
    draw_road(run, "the road from the progress block the launcher left behind")

    say("The road, from the launch servers' logs")
    print_road(run.servers, START, CLOSE)
    print("\ndemo: OK")


def failing_command():
    """A server that gives up as it starts, the first failure every operator meets."""
    return "/bin/sh -c 'sleep 0.3; exit 3'"


def show(out):
    """What a program printed, on the demo's output; its exit code returned."""
    print((out.stdout or "") + (out.stderr or ""), end="", flush=True)
    return out.returncode


def serving(server):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{server.http_port}/", timeout=2):
            return True
    except (urllib.error.URLError, OSError):
        return False


def failure_road(run, watch, failing):
    """The start stalls at the failing server: quillmoor-status tells at once, quillmoor-ctl closes
    what runs in close-flow order, and, once its launch server is back, shows why it failed."""
    run.start_launcher("-AutoLaunch")
    note(f"quillmoor -AutoLaunch runs offscreen as pid {run.launcher.pid}")
    say(f"quillmoor-status --wait StartOK: {failing}'s server fails, so the start can never finish")
    out = run.status.call("--wait", "StartOK", "--timeout", "60", timeout=70)
    code = show(out)
    check(code == 8, f"quillmoor-status --wait StartOK ended with exit code {code}, not 8 (a stalled walk)")
    note("exit code 8: the walk stands still; the launcher's stage machine has no way back from Starting")
    draw_road(run, f"the start so far, {failing}'s stall in red")

    say("quillmoor-ctl status: each server as its own launch server tells it")
    show(run.ctl("status"))
    say("quillmoor-ctl close --all: what runs is closed, in close-flow order")
    code = show(run.ctl("close", "--all"))
    check(code == 0, f"quillmoor-ctl close --all ended with exit code {code}")
    for server in run.servers.values():
        check(not serving(server), f"{server.name} still serves on port {server.http_port}")
    started = START[:START.index(failing)]
    note(f"nothing serves any more; {', '.join(started) or 'nothing'} had started before {failing} failed")
    # The launcher still runs with AutoExit on: a server it sees Closed gets the exit command.
    for name in started:
        wait_exit(run.servers[name].process, 20, f"launch server {run.servers[name].full_name}")
        note(f"{name}'s launch server got the launcher's exit command after Closed, and ended")

    say("The launcher stays at Starting for good (it has no way back); the demo ends it")
    run.launcher.terminate()
    wait_exit(run.launcher, 20, "the launcher")
    wait_exit(watch, 10, "quillmoor-status --watch")

    server = run.servers[failing]
    say(f"{failing}'s launch server got the launcher's exit command after Closed; started again, "
        "it still knows why its server failed")
    if server.process.poll() is None:
        check(show(run.ctl("exit", failing)) == 0, f"quillmoor-ctl exit {failing} failed")
        wait_exit(server.process, 20, f"launch server {server.full_name}")
    ended = [other for other in run.servers.values() if other.process.poll() is not None]
    if len(ended) > 1:
        note(f"started again: {', '.join(other.name for other in ended)}")
    run.start_launch_servers(ended, timeout=15)
    out = run.ctl("status")
    check(show(out) == 0, f"quillmoor-ctl status ended with exit code {out.returncode}")
    check("  last failure: exited with code 3\n" in out.stdout,
          f"quillmoor-ctl status does not tell why {failing} failed")
    say("quillmoor-ctl exit --all: the launch servers end (under systemd they come back fresh)")
    check(show(run.ctl("exit", "--all")) == 0, "quillmoor-ctl exit --all failed")
    print("\ndemo: OK")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="scripts/demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--headless", action="store_true", help="no window (also without $DISPLAY)")
    parser.add_argument("--fail", metavar="NAME", choices=START,
                        help="this server exits with code 3 as it starts (headless only)")
    args = parser.parse_args(argv)
    headless = args.headless or not os.environ.get("DISPLAY")
    if args.fail and not headless:
        parser.error("--fail goes with --headless")
    sys.stdout.reconfigure(line_buffering=True)  # our lines and the programs' share the terminal in order
    run = None
    try:
        with DemoRun() as run:
            check(not run.status.launcher_running(),
                  "a launcher is already running on this machine (quillmoor-status says so); end it first")
            set_up(run, args.fail)
            say("quillmoor-status --watch prints the road as the start-state block shows it")
            watch = run.start_watch()
            if args.fail:
                failure_road(run, watch, args.fail)
            else:
                (headless_road if headless else window_road)(run, watch)
    except Interrupted:
        return 130
    except RunFailure as error:
        if run is None:  # a run reports its own failures
            print(f"\ndemo: FAILED: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
