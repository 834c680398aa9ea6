"""The demo (scripts/demo builds first, then runs this): the launcher starts three
real servers (python3's HTTP server, each on its own loopback port) in one order
through three launch servers, with CURVE keys, and closes them in another order.

With a display the window opens and presses Start by itself; Close is the user's.
Headless, a second copy with -AutoLaunchClose hands over at StartOK, the first
closes everything, runs AfterClose.sh and ends with 0; the demo checks each step
and ends with 0 only when all went well. Everything lives in demo-run/."""
import argparse
import os
import re
import sys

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


def set_up(run):
    say("Setting up demo-run/: keys, NetBlock.ini, Quillmoor.ini, three launch servers")
    ports = free_ports(2 * len(START))
    servers = [Server(name, block_port=block, http_port=http,
                      command=f"python3 -m http.server {http} --bind 127.0.0.1 --directory htdocs",
                      ready={"Check": "tcp", "Port": http})
               for name, block, http in zip(START, ports, ports[len(START):])]
    run.configure(servers, START, CLOSE)
    note("CURVE keys for Launcher, Store@Zone1, Gate@Zone1 and Worker@Zone1 in demo-run/keys/")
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


def window_road(run, watch):
    run.start_launcher("-AutoLaunch", window=True)
    note("the window is open and presses Start by itself once every server waits to be started.")
    note("Press Close when you like (AutoExit ticked: the launch servers end too), then close the window.")
    code = run.wait_launcher_end(86400)
    check(code == 0, f"the launcher ended with exit code {code}")
    wait_exit(watch, 10, "quillmoor-status --watch")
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

    say("The road, from the launch servers' logs")
    print_road(run.servers, START, CLOSE)
    print("\ndemo: OK")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="scripts/demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--headless", action="store_true", help="no window (also without $DISPLAY)")
    headless = parser.parse_args(argv).headless or not os.environ.get("DISPLAY")
    sys.stdout.reconfigure(line_buffering=True)  # our lines and the programs' share the terminal in order
    run = None
    try:
        with DemoRun() as run:
            check(not run.status.launcher_running(),
                  "a launcher is already running on this machine (quillmoor-status says so); end it first")
            set_up(run)
            say("quillmoor-status --watch prints the road as the start-state block shows it")
            watch = run.start_watch()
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
