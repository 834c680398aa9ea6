"""One run of a group on this machine: its folder, its configuration, and every
program it starts, from the launch servers to a second copy of the launcher.

Use it as a context manager: whatever happens inside (a failed check, Ctrl-C,
SIGTERM, the run's own time limit), leaving it ends every program the run
started. A temporary folder goes when the run passed and stays for inspection
when it failed; a folder the caller named always stays."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from . import config
from .errors import BlockInterference, check, fail, log
from .processes import (Processes, become_subreaper, catch_signals, hold_signals, read_text, release_signals,
                        tail, wait_exit, wait_until)
from .status import INSTANCE_VARIABLE, Status, state_text

PROGRAMS = ("quillmoor", "quillmoor-launchserver", "quillmoor-status", "quillmoor-keygen")
LIBRARY = "libquillmoor-netblock.so"
OFFSCREEN = {"QT_QPA_PLATFORM": "offscreen"}


def find_bin_dir(path=None, library=None):
    """The built programs: path, else $QUILLMOOR_BIN_DIR, else the source tree's build/bin; the
    network library beside them unless its installed path is given."""
    path = os.path.abspath(path or os.environ.get("QUILLMOOR_BIN_DIR")
                           or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
    for program in [*PROGRAMS, library or LIBRARY]:
        found = os.path.join(path, program)  # the library's own path when it is absolute
        check(os.path.exists(found), f"{found} not found: build first (QUILLMOOR_BIN_DIR names the folder)")
    return path


class Run:
    """show_output leaves the programs' standard output, and quillmoor-status's notes, on the
    driver's terminal (the demo); otherwise everything a program says goes to its log.
    library: the network library's path when it is not beside the programs (installed).
    instance: the launcher's instance name (QUILLMOOR_INSTANCE), so that runs of several groups
    share the machine; quillmoor-status then reads that instance's launcher."""

    def __init__(self, name, root=None, bin_dir=None, overall_timeout=None, show_output=False, library=None,
                 instance=None):
        self.bin = find_bin_dir(bin_dir, library)
        self.library = library or os.path.join(self.bin, LIBRARY)
        self.keep = root is not None
        self.root = root or tempfile.mkdtemp(prefix=f"quillmoor-{name}-")
        self.overall_timeout = overall_timeout
        self.show_output = show_output
        self.instance = instance
        self.status = Status(self.bin, show_stderr=show_output, instance=instance)
        self.processes = Processes()
        self.cleanups = []  # run in reverse order at the end
        self.servers = {}
        self.start_order = []
        self.close_order = []
        self.launcher = None
        self.launcher_netns = None
        self._signals = None

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def program(self, name):
        return os.path.join(self.bin, name)

    # -- lifecycle -------------------------------------------------------------

    def __enter__(self):
        become_subreaper()
        self._signals = catch_signals(self.overall_timeout)
        return self

    def __exit__(self, kind, error, _traceback):
        hold_signals()
        if error is not None:
            self.report_failure(error)
        self.processes.stop_all()
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception as problem:  # clean-up goes on whatever one step does
                log(f"clean-up: {problem}")
        if error is None and not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        release_signals(self._signals)
        return False

    def report_failure(self, error):
        """Called before the clean-up, so the logs show the moment of the failure."""
        log(f"FAILED: {error}")
        self.print_logs(25)
        if not self.keep:
            log(f"kept {self.root} for inspection")

    def print_logs(self, lines, base=None):
        """The last lines of every log the run's programs wrote, named relative to base if given."""
        for path in self.processes.logs():
            text = tail(path, lines)
            if text:
                print(f"--- {os.path.relpath(path, base) if base else path} (last lines)", file=sys.stderr)
                print(text.rstrip("\n"), file=sys.stderr, flush=True)

    # -- configuration ---------------------------------------------------------

    def configure(self, servers, start_order, close_order, launcher_netns=None):
        """Keys, NetBlock.ini, Quillmoor.ini, AfterClose.sh and ls-NAME/LaunchServer.ini per server.
        Every server needs its block port. A named folder is made afresh here, not earlier, so
        that a run can first look whether another launcher runs from it."""
        if self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
            os.makedirs(self.root)
        self.start_order, self.close_order = list(start_order), list(close_order)
        self.launcher_netns = launcher_netns
        config.make_keys(self.program("quillmoor-keygen"), self.path("keys"),
                         [config.LAUNCHER, config.OPERATOR] + [s.full_name for s in servers])
        config.write_netblock_ini(self.path("NetBlock.ini"), servers)
        config.write_launcher_ini(self.path("Quillmoor.ini"), self.library, start_order, close_order)
        config.write_after_close(self.path("AfterClose.sh"))
        for server in servers:
            check(server.block_port, f"{server.full_name} has no block port")
            server.folder = self.path("ls-" + server.name)
            os.makedirs(server.folder)
            config.write_launch_server_ini(os.path.join(server.folder, "LaunchServer.ini"), self.library, server)
            self.servers[server.name] = server

    # -- programs --------------------------------------------------------------

    def start_launch_servers(self, servers=None, timeout=20):
        """Starts a launch server for each server (all, unless named) and returns once each is
        ready for commands. A restart appends to the same log, under a line that marks it."""
        servers = list(self.servers.values()) if servers is None else servers
        before = {}
        for server in servers:
            server.launch_servers_started += 1
            if server.launch_servers_started > 1:
                with open(server.log, "ab") as f:
                    f.write(f"=== launch server #{server.launch_servers_started}\n".encode())
            before[server.name] = _count_ready_lines(server)
            server.process = self.spawn_launch_server(server)

        def ready():
            for server in servers:
                if server.process.poll() is not None:
                    fail(f"launch server {server.full_name} ended with exit {server.process.returncode} "
                         f"before it was ready:\n{tail(server.log, 25)}")
            return all(_count_ready_lines(s) > before[s.name] for s in servers)
        wait_until(ready, timeout, f"{len(servers)} launch server(s) to be ready for commands", interval=0.1)

    def spawn_launch_server(self, server):
        argv = [self.program("quillmoor-launchserver"), "--config", "LaunchServer.ini"]
        return self.processes.spawn(f"launch server {server.full_name}", argv, server.folder, server.log,
                                    show_stdout=self.show_output, netns=server.netns)

    def start_launcher(self, switch="-AutoLaunch", window=False):
        """The launcher in the run's folder; offscreen unless window asks for the user's display."""
        self.launcher = self.processes.spawn("launcher", self._launcher_argv(switch), self.root,
                                             self.path("launcher.log"), show_stdout=self.show_output,
                                             netns=self.launcher_netns, env=self._launcher_env(window))
        return self.launcher

    def start_watch(self):
        """quillmoor-status --watch on the driver's output; it ends by itself with the launcher."""
        instance = ["--instance", self.instance] if self.instance else []
        return self.processes.spawn("quillmoor-status --watch",
                                    [self.program("quillmoor-status"), *instance, "--watch"],
                                    self.root, None, show_stdout=True)

    def run_second_copy(self, switch="-AutoLaunchClose", timeout=20):
        """A second copy hands over to the first and ends; returns the time it has."""
        path = self.path("second-copy.log")
        process = self.processes.spawn("second copy", self._launcher_argv(switch), self.root, path,
                                       show_stdout=self.show_output, netns=self.launcher_netns,
                                       env=self._launcher_env())
        try:
            code = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            block = self.status.blocks[0]
            holder = re.search(rf"/{block} held (\d+), which serves nothing", read_text(path))
            if holder and self.launcher is not None and int(holder.group(1)) != self.launcher.pid:
                raise BlockInterference(f"the second copy found pid {holder.group(1)} in /{block} instead of "
                                        f"this run's launcher {self.launcher.pid}: another process on this machine "
                                        "replaced the single-instance block, and the second copy took it over")
            fail(f"the second copy ({switch}) did not end within {timeout} s:\n{tail(path, 25)}")
        text = read_text(path)
        check(code == 0, f"the second copy ({switch}) ended with exit {code}:\n{tail(path, 25)}")
        check("another copy runs as pid" in text, f"the second copy did not hand over to the first:\n{tail(path, 25)}")
        if switch.lower() == "-autolaunchclose":
            check("auto launch close: answered" in text,
                  f"the first copy did not answer the automatic close request:\n{tail(path, 25)}")
        return time.time()

    def ctl(self, *args, timeout=60, env=None):
        """quillmoor-ctl run in the run's folder, as the operator runs it beside Quillmoor.ini, on the
        launcher's host; its output is kept for the caller."""
        check(os.path.exists(self.program("quillmoor-ctl")), f"quillmoor-ctl not found in {self.bin}: build it first")
        argv = [self.program("quillmoor-ctl"), *args]
        if self.launcher_netns is not None:
            argv = ["ip", "netns", "exec", self.launcher_netns] + argv
        try:
            return subprocess.run(argv, cwd=self.root, capture_output=True,
                                  text=True, timeout=timeout, env={**os.environ, **(env or {})})
        except subprocess.TimeoutExpired:
            fail(f"quillmoor-ctl {' '.join(args)} did not end within {timeout} s")

    def ctl_json(self, *args, timeout=60):
        """(exit code, document) of quillmoor-ctl check or status with --json."""
        out = self.ctl(*args, "--json", timeout=timeout)
        try:
            return out.returncode, json.loads(out.stdout)
        except json.JSONDecodeError:
            fail(f"quillmoor-ctl {' '.join(args)} --json printed no JSON (exit {out.returncode}): "
                 f"{out.stdout!r} {out.stderr!r}")

    def _launcher_env(self, window=False):
        env = {} if window else dict(OFFSCREEN)
        if self.instance:
            env[INSTANCE_VARIABLE] = self.instance
        return env or None

    def _launcher_argv(self, switch):
        return [self.program("quillmoor")] + ([switch] if switch else [])

    # -- the end ---------------------------------------------------------------

    def wait_started(self, timeout):
        """StartOK, with the start flow's servers in the block: this run's launcher wrote it."""
        self.status.wait_stage("StartOK", timeout, state_text(self.start_order, "StartOK"))

    def wait_launcher_end(self, timeout):
        try:
            return self.launcher.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            fail(f"the launcher did not end within {timeout} s; status now: {self.status.call().stdout!r}")

    def wait_launch_servers_end(self, timeout=20):
        """Each launch server ends with 0, and only on the launcher's exit command."""
        for server in self.servers.values():
            code = wait_exit(server.process, timeout, f"launch server {server.full_name}")
            check(code == 0, f"launch server {server.full_name} ended with exit {code}:\n{tail(server.log, 25)}")
            check(f"exit command from {config.LAUNCHER}" in read_text(server.log),
                  f"launch server {server.full_name} ended without the exit command:\n{tail(server.log, 25)}")

    def check_after_close(self):
        check(os.path.exists(self.path(config.AFTER_CLOSE_MARK)), "AfterClose.sh did not run")

    def http_get(self, server):
        """(HTTP status, body) of the server's page, asked from the server's own namespace."""
        url = f"http://127.0.0.1:{server.http_port}/"
        if server.netns is None:
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    return response.status, response.read().decode("utf-8", "replace")
            except OSError as error:
                fail(f"GET {url}: {error}")
        code = ("import urllib.request,sys\n"
                f"r=urllib.request.urlopen({url!r},timeout=5)\n"
                "sys.stdout.write(str(r.status)+'\\n'+r.read().decode())\n")
        out = subprocess.run(["ip", "netns", "exec", server.netns, sys.executable, "-c", code],
                             capture_output=True, text=True, timeout=15)
        check(out.returncode == 0, f"GET {url} in {server.netns} failed: {out.stderr.strip()}")
        status, _, body = out.stdout.partition("\n")
        return int(status), body


def _count_ready_lines(server):
    return read_text(server.log).count("ready for commands")
