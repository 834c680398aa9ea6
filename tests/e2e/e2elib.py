"""Helpers of the end-to-end tests: a run directory with keys and the three
kinds of configuration, real processes in their own process groups, bounded
waits, the start-state block, network namespaces, and the checks that the
tests share.

Everything a run starts is ended and reaped when the run ends, whether the test
passed or not: the driver is a child subreaper, so even servers orphaned by a
killed launch server come back to it."""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass, field

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
GROUP = "Zone1"
LAUNCHER = "Launcher"
START_STATE_BLOCK = "/dev/shm/_Quillmoor_StartState"
INSTANCE_BLOCK = "_Quillmoor"
STAGES = ["NotYetReady", "WaitToStart", "Starting", "StartOK", "Closing", "ClosedOK"]
STATE_CODES = {"None": 0, "WaitToStart": 1, "Starting": 2, "StartOK": 3, "Closing": 4, "Closed": 5}
HERE = os.path.dirname(os.path.abspath(__file__))


class E2EFailure(Exception):
    pass


class BlockInterference(E2EFailure):
    """Another process wrote the machine's start-state block while this run used it."""


def fail(message):
    raise E2EFailure(message)


def check(condition, message):
    if not condition:
        fail(message)


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}.{int(time.time() * 1000) % 1000:03d}] {message}", flush=True)


def bin_dir():
    path = os.environ.get("QUILLMOOR_BIN_DIR")
    if not path:
        path = os.path.join(HERE, "..", "..", "build", "bin")
    path = os.path.abspath(path)
    for program in ("quillmoor", "quillmoor-launchserver", "quillmoor-status", "quillmoor-keygen",
                    "libquillmoor-netblock.so"):
        check(os.path.exists(os.path.join(path, program)),
              f"{program} not found in {path}: build first (QUILLMOOR_BIN_DIR names the folder)")
    return path


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            fail(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def free_ports(count, host="127.0.0.1"):
    """Distinct ports that were free a moment ago (all held open together while picked)."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((host, 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        log("warning: cannot become a child subreaper; orphaned servers are left to init")


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def my_children():
    me = os.getpid()
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            children.append(int(entry))
    return children


def tail(path, lines=25):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            content = f.readlines()
    except OSError:
        return f"    ({path}: nothing written)"
    return "".join("    " + line for line in content[-lines:]) or f"    ({path}: empty)"


def read_start_state_block():
    """(stage, text) straight from the block's bytes: stage int32, length uint32, text."""
    with open(START_STATE_BLOCK, "rb") as block:
        data = block.read()
    check(len(data) == 1032, f"{START_STATE_BLOCK} is {len(data)} bytes, not 1032")
    stage, length = struct.unpack_from("<iI", data, 0)
    check(length <= 1024, f"{START_STATE_BLOCK}: text length {length} exceeds 1024")
    check(data[8 + length:] == bytes(1024 - length), f"{START_STATE_BLOCK}: bytes after the text are not zero")
    return stage, data[8:8 + length].decode("latin-1")


def state_text(names, state):
    """A flow's state-code text: its entries are kept in the order of their full names."""
    return "".join(f"{full}:{STATE_CODES[state]}\r\n" for full in sorted(f"{n}@{GROUP}" for n in names))


def write_launcher_ini(folder, bin_path, start_order, close_order):
    """The launcher's Quillmoor.ini: the real library, and the two flows by configured name."""
    with open(os.path.join(folder, "Quillmoor.ini"), "w", encoding="ascii") as f:
        f.write(f"[Network]\nBlockDllName={bin_path}/libquillmoor-netblock.so\n"
                f"ServerName={LAUNCHER}\nGroupName={GROUP}\n\n")
        for section, order in (("StartFlow", start_order), ("CloseFlow", close_order)):
            f.write(f"[{section}]\nServerCount={len(order)}\n")
            f.writelines(f"ServerName_{i}={name}\n" for i, name in enumerate(order))
            f.write("\n")


def http_get(port, host="127.0.0.1", netns=None):
    url = f"http://{host}:{port}/"
    if netns is None:
        with urllib.request.urlopen(url, timeout=5) as response:
            return response.status, response.read().decode("utf-8", "replace")
    code = ("import urllib.request,sys\n"
            f"r=urllib.request.urlopen({url!r},timeout=5)\n"
            "sys.stdout.write(str(r.status)+'\\n'+r.read().decode())\n")
    out = subprocess.run(["ip", "netns", "exec", netns, sys.executable, "-c", code],
                         capture_output=True, text=True, timeout=15)
    check(out.returncode == 0, f"GET {url} in {netns} failed: {out.stderr.strip()}")
    status, _, body = out.stdout.partition("\n")
    return int(status), body


@dataclass
class Server:
    """One server and the launch server that runs it."""
    name: str
    delay: float = 0.2          # seconds the server spends starting before its port opens
    netns: str = None           # network namespace of the launch server and its server
    host: str = "127.0.0.1"     # address the launch server listens on
    block_port: int = 0
    http_port: int = 0
    folder: str = ""
    process: object = None
    launch_servers_started: int = 0
    extra: dict = field(default_factory=dict)

    @property
    def full_name(self):
        return f"{self.name}@{GROUP}"

    @property
    def record(self):
        return os.path.join(self.folder, "server.jsonl")

    @property
    def log(self):
        return os.path.join(self.folder, "launchserver.log")

    def events(self):
        try:
            with open(self.record, encoding="ascii") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def times(self, event):
        return [e["t"] for e in self.events() if e["event"] == event]


class Run:
    """A run directory and every process the test starts. Use as a context manager."""

    def __init__(self, name, overall_timeout):
        self.name = name
        self.bin = bin_dir()
        self.root = tempfile.mkdtemp(prefix=f"quillmoor-e2e-{name}-")
        self.processes = []      # (label, Popen, log path)
        self.cleanups = []       # run in reverse order at the end
        self.servers = {}
        self.launcher = None
        self.launcher_netns = None
        self.start_order = []
        self.close_order = []
        self.overall_timeout = overall_timeout

    # -- lifecycle -------------------------------------------------------------

    def __enter__(self):
        become_subreaper()
        signal.signal(signal.SIGTERM, self._on_signal)
        signal.signal(signal.SIGINT, self._on_signal)
        signal.signal(signal.SIGALRM, self._on_alarm)
        signal.alarm(self.overall_timeout)
        log(f"run directory {self.root}")
        return self

    def _on_signal(self, signum, _frame):
        raise E2EFailure(f"stopped by signal {signal.Signals(signum).name}")

    def _on_alarm(self, _signum, _frame):
        raise E2EFailure(f"the test ran over its own limit of {self.overall_timeout} s")

    def __exit__(self, kind, value, _traceback):
        signal.alarm(0)
        self.stop_everything()
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception as error:  # cleanup goes on whatever one step does
                log(f"cleanup: {error}")
        if kind is None:
            shutil.rmtree(self.root, ignore_errors=True)
            return False
        log(f"FAILED: {value}")
        for label, _process, path in self.processes:
            print(f"--- {label}: {path}\n{tail(path)}", flush=True)
        for server in self.servers.values():
            print(f"--- {server.name} record: {server.record}\n{tail(server.record, 12)}", flush=True)
        log(f"kept {self.root} for inspection")
        return False

    def spawn(self, label, argv, cwd, log_path, netns=None, env=None):
        if netns is not None:
            argv = ["ip", "netns", "exec", netns] + argv
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(log_path, "ab") as out:
            # Its own process group, so that it and whatever it starts can be ended together.
            process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, env=full_env, start_new_session=True)
        self.processes.append((label, process, log_path))
        return process

    def stop_everything(self):
        """SIGTERM every group started (launch servers close their servers), then SIGKILL,
        then whatever was orphaned and came back to this subreaper."""
        live = [p for _label, p, _path in self.processes if p.poll() is None]
        for process in live:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 8
        for process in live:
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for process in live:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    log(f"cleanup: pid {process.pid} outlived SIGKILL")
        for _round in range(20):
            orphans = my_children()
            if not orphans:
                break
            for pid in orphans:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                try:
                    pid, _status = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    break
                if pid == 0:
                    time.sleep(0.02)

    # -- the machine's launcher blocks ----------------------------------------

    def status(self, *args, timeout=20):
        try:
            return subprocess.run([os.path.join(self.bin, "quillmoor-status"), *args], capture_output=True,
                                  text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            fail(f"quillmoor-status {' '.join(args)} did not end within {timeout} s")

    def status_json(self):
        out = self.status("--json")
        try:
            return json.loads(out.stdout)
        except json.JSONDecodeError:
            fail(f"quillmoor-status --json printed no JSON (exit {out.returncode}): {out.stdout!r} {out.stderr!r}")

    def ensure_no_launcher(self, timeout=30):
        """The launcher uses the machine-wide block names: wait until no other copy holds them."""
        def free():
            held = [name for name in ("_Quillmoor_StartState", INSTANCE_BLOCK)
                    if self.status("--block", name, "-q").returncode == 0]
            return not held
        if not free():
            log("another launcher holds the machine's blocks; waiting for it to end")
            wait_until(free, timeout, "other launchers on this machine to end (they hold /_Quillmoor "
                                      "or /_Quillmoor_StartState)", interval=0.5)

    def wait_stage(self, stage, timeout, expected_text=None):
        """quillmoor-status --wait, then a look at the block itself: the stage and, when given,
        the exact text this run's launcher must have written with it."""
        out = self.status("--wait", stage, "--timeout", str(timeout), "-q", timeout=timeout + 10)
        reasons = {6: "the time-out ran out", 7: "the launcher ended first"}
        check(out.returncode == 0,
              f"quillmoor-status --wait {stage}: exit {out.returncode} "
              f"({reasons.get(out.returncode, 'error')}); {out.stderr.strip()}; now: {self.status().stdout!r}")
        seen, text = read_start_state_block()
        if expected_text is not None:
            expected_text = expected_text[:1024]  # the block keeps the text's first 1024 bytes
        if seen != STAGES.index(stage) or (expected_text is not None and text != expected_text):
            raise BlockInterference(
                f"quillmoor-status --wait {stage} ended with 0, but the block holds stage {seen}, text {text[:200]!r}"
                + (f" instead of {expected_text!r}" if expected_text is not None else "")
                + ": another process on this machine writes /_Quillmoor_StartState (a test of another build?)")

    def wait_started(self, timeout):
        self.wait_stage("StartOK", timeout, state_text(self.start_order, "StartOK"))

    # -- configuration ---------------------------------------------------------

    def configure(self, servers, start_order, close_order, launcher_netns=None):
        """Keys, NetBlock.ini, Quillmoor.ini, AfterClose.sh and one LaunchServer.ini per server."""
        self.launcher_netns = launcher_netns
        self.start_order = list(start_order)
        self.close_order = list(close_order)
        keys = os.path.join(self.root, "keys")
        os.makedirs(keys)
        for node in [LAUNCHER] + [s.full_name for s in servers]:
            out = subprocess.run([os.path.join(self.bin, "quillmoor-keygen"), "--dir", keys, node],
                                 capture_output=True, text=True, timeout=20)
            check(out.returncode == 0, f"quillmoor-keygen {node}: exit {out.returncode}: {out.stderr.strip()}")
        shutil.copy(os.path.join(HERE, "e2e_server.py"), self.root)

        ports = iter(free_ports(2 * len(servers)))
        for server in servers:
            server.block_port = server.block_port or next(ports)
            server.http_port = server.http_port or next(ports)
            server.folder = os.path.join(self.root, "ls-" + server.name)
            os.makedirs(server.folder)
            self.servers[server.name] = server

        with open(os.path.join(self.root, "NetBlock.ini"), "w", encoding="ascii") as f:
            f.write("[NetBlock]\nSecurity = curve\nKeyDir = keys\n\n[Endpoints]\n")
            for s in servers:
                f.write(f"{s.full_name} = tcp://{s.host}:{s.block_port}\n")
            f.write("\n[Allow]\n")
            for s in servers:
                f.write(f"{s.full_name} = {LAUNCHER}\n")

        write_launcher_ini(self.root, self.bin, start_order, close_order)

        with open(os.path.join(self.root, "AfterClose.sh"), "w", encoding="ascii") as f:
            f.write("echo \"AfterClose.sh: every server is closed\"\n"
                    "date +%s.%N > after-close.done\n")

        for s in servers:
            with open(os.path.join(s.folder, "LaunchServer.ini"), "w", encoding="ascii") as f:
                f.write(f"[Network]\nBlockDllName = {self.bin}/libquillmoor-netblock.so\n"
                        f"BlockConfig = ../NetBlock.ini\nServerName = {s.name}\nGroupName = {GROUP}\n\n"
                        f"[Server]\nCommand = python3 ../e2e_server.py --name {s.name} --port {s.http_port}"
                        f" --record server.jsonl --delay {s.delay:g}\n"
                        f"WorkingDirectory = {s.folder}\nOutput = {s.folder}/server.log\n"
                        "StartTimeout = 60000\nStopTimeout = 5000\n\n"
                        f"[Ready]\nCheck = tcp\nPort = {s.http_port}\nInterval = 10\n")

    # -- processes -------------------------------------------------------------

    def start_launch_server(self, server, timeout=20):
        server.launch_servers_started += 1
        with open(server.log, "ab") as f:
            f.write(f"=== launch server #{server.launch_servers_started}\n".encode())
        lines_before = self._count_ready_lines(server)
        server.process = self.spawn(f"launch server {server.full_name}",
                                    [os.path.join(self.bin, "quillmoor-launchserver"), "--config",
                                     "LaunchServer.ini"], server.folder, server.log, netns=server.netns)

        def ready():
            if server.process.poll() is not None:
                fail(f"launch server {server.full_name} ended with exit {server.process.returncode} "
                     f"before it was ready:\n{tail(server.log)}")
            return self._count_ready_lines(server) > lines_before
        wait_until(ready, timeout, f"launch server {server.full_name} to be ready for commands")

    @staticmethod
    def _count_ready_lines(server):
        try:
            with open(server.log, encoding="utf-8", errors="replace") as f:
                return sum(1 for line in f if "ready for commands" in line)
        except OSError:
            return 0

    def start_launch_servers(self):
        for server in self.servers.values():
            self.start_launch_server(server)

    def launcher_argv(self, switch):
        return [os.path.join(self.bin, "quillmoor")] + ([switch] if switch else [])

    def start_launcher(self, switch="-AutoLaunch"):
        self.launcher = self.spawn("launcher", self.launcher_argv(switch), self.root,
                                   os.path.join(self.root, "launcher.log"), netns=self.launcher_netns,
                                   env={"QT_QPA_PLATFORM": "offscreen"})
        return self.launcher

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

    def run_second_copy(self, switch="-AutoLaunchClose", timeout=20):
        """A second copy hands over to the first and ends; returns when it has."""
        path = os.path.join(self.root, "second-copy.log")
        process = self.spawn("second copy", self.launcher_argv(switch), self.root, path,
                             netns=self.launcher_netns, env={"QT_QPA_PLATFORM": "offscreen"})
        try:
            code = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with open(path, encoding="utf-8", errors="replace") as f:
                holder = re.search(r"/_Quillmoor held (\d+), which serves nothing", f.read())
            if holder and self.launcher is not None and int(holder.group(1)) != self.launcher.pid:
                raise BlockInterference(f"the second copy found pid {holder.group(1)} in /_Quillmoor instead of "
                                        f"this run's launcher {self.launcher.pid}: another process on this machine "
                                        "replaced the single-instance block, and the second copy took it over")
            fail(f"the second copy ({switch}) did not end within {timeout} s:\n{tail(path)}")
        check(code == 0, f"the second copy ({switch}) ended with exit {code}:\n{tail(path)}")
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        check("another copy runs as pid" in text,
              f"the second copy did not hand over to the first:\n{tail(path)}")
        if switch.lower() == "-autolaunchclose":
            check("auto launch close: answered" in text,
                  f"the first copy did not answer the automatic close request:\n{tail(path)}")
        return time.time()

    def wait_launcher_end(self, timeout):
        try:
            return self.launcher.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            fail(f"the launcher did not end within {timeout} s; status now: {self.status().stdout!r}")

    def wait_launch_servers_end(self, timeout=20):
        deadline = time.monotonic() + timeout
        for server in self.servers.values():
            try:
                code = server.process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                fail(f"launch server {server.full_name} did not end after the close:\n{tail(server.log)}")
            check(code == 0, f"launch server {server.full_name} ended with exit {code}:\n{tail(server.log)}")
            with open(server.log, encoding="utf-8", errors="replace") as f:
                check(f"exit command from {LAUNCHER}" in f.read(),
                      f"launch server {server.full_name} ended without the exit command:\n{tail(server.log)}")

    # -- checks ---------------------------------------------------------------

    def check_servers_answer(self):
        for server in self.servers.values():
            host = "127.0.0.1"
            status, body = http_get(server.http_port, host, server.netns)
            check(status == 200 and server.name in body,
                  f"{server.name} on port {server.http_port}: HTTP {status}, body {body[:80]!r}")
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
        stage, text = read_start_state_block()
        expected = state_text(self.close_order, "Closed")
        check(stage == 5, f"the start-state block ends at stage {stage}, not ClosedOK (5)")
        check(text == expected, f"the start-state block holds {text!r}, expected the close flow's {expected!r}")
        status = self.status_json()
        check(status.get("stageName") == "ClosedOK" and status.get("presence") == "abandoned",
              f"quillmoor-status after the end: {status}")
        check([s["name"] for s in status.get("servers", [])] == sorted(self.servers[n].full_name for n in self.close_order)
              and all(s["stateName"] == "Closed" for s in status.get("servers", [])),
              f"quillmoor-status lists {status.get('servers')}")

    def check_after_close(self):
        check(os.path.exists(os.path.join(self.root, "after-close.done")), "AfterClose.sh did not run")
        with open(os.path.join(self.root, "launcher.log"), encoding="utf-8", errors="replace") as f:
            check("AfterClose.sh: every server is closed" in f.read(), "AfterClose.sh's output is missing")

    def report_road(self):
        """Prints every server's own road, relative to the first start."""
        events = [(e["t"], name, e["event"]) for name, s in self.servers.items() for e in s.events()]
        if not events:
            return
        t0 = min(t for t, _n, _e in events)
        for t, name, event in sorted(events):
            print(f"    +{t - t0:7.3f} s  {name:<8} {event}", flush=True)


class Namespaces:
    """Network namespaces and veth links with names unique to this process; removed at the end."""

    PREFIX = "qme2e"

    def __init__(self, run):
        self.run = run
        self.tag = f"{self.PREFIX}{os.getpid()}"
        self.names = []
        self.remove_stale()
        run.cleanups.append(self.remove_all)

    @staticmethod
    def available():
        if os.geteuid() != 0:
            return "not root: network namespaces need root"
        if shutil.which("ip") is None:
            return "ip (iproute2) is not installed"
        probe = f"qme2eprobe{os.getpid()}"
        out = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True, timeout=10)
        if out.returncode != 0:
            return f"ip netns add failed: {out.stderr.strip()}"
        try:
            out = subprocess.run(["ip", "-n", probe, "link", "add", "qmprobe0", "type", "veth", "peer", "name",
                                  "qmprobe1"], capture_output=True, text=True, timeout=10)
            if out.returncode != 0:
                return f"cannot make a veth pair: {out.stderr.strip()}"
        finally:
            subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=10)
        return None

    @staticmethod
    def ip(*args, check_result=True):
        out = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10)
        if check_result and out.returncode != 0:
            fail(f"ip {' '.join(args)}: {out.stderr.strip()}")
        return out

    def remove_stale(self):
        """Namespaces left by an earlier run whose driver was killed before it could clean up."""
        out = self.ip("netns", "list", check_result=False)
        for line in out.stdout.splitlines():
            name = line.split()[0] if line.split() else ""
            match = re.fullmatch(rf"{self.PREFIX}(\d+)[a-z]+", name)
            if match and not process_alive(int(match.group(1))):
                self.delete(name)

    def delete(self, name):
        pids = self.ip("netns", "pids", name, check_result=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        self.ip("netns", "del", name, check_result=False)

    def add(self, suffix):
        name = self.tag + suffix
        self.ip("netns", "add", name)
        self.names.append(name)
        self.ip("-n", name, "link", "set", "lo", "up")
        return name

    def link(self, ns_a, addr_a, ns_b, addr_b):
        """A veth pair between two namespaces, /24 addresses; returns the two device names."""
        dev_a = f"v{ns_a[len(self.tag):]}{ns_b[len(self.tag):]}{os.getpid() % 10000}"
        dev_b = f"v{ns_b[len(self.tag):]}{ns_a[len(self.tag):]}{os.getpid() % 10000}"
        self.ip("link", "add", dev_a, "netns", ns_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b)
        self.ip("-n", ns_a, "addr", "add", f"{addr_a}/24", "dev", dev_a)
        self.ip("-n", ns_b, "addr", "add", f"{addr_b}/24", "dev", dev_b)
        self.ip("-n", ns_a, "link", "set", dev_a, "up")
        self.ip("-n", ns_b, "link", "set", dev_b, "up")
        return dev_a, dev_b

    def remove_all(self):
        for name in reversed(self.names):
            self.delete(name)
        self.names = []


def main_wrapper(test):
    """Runs one test function; exit 0 on success, 1 on failure, SKIP when it cannot run here."""
    name = os.path.basename(sys.argv[0])
    try:
        code = test()
    except E2EFailure as error:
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
    servers = [Server("Store", delay=delays.get("Store", 0.5), netns=host_b, host="10.201.1.2"),
               Server("Gate", delay=delays.get("Gate", 0.5), netns=host_c, host="10.201.2.2"),
               Server("Worker", delay=delays.get("Worker", 0.5), netns=host_b, host="10.201.1.2")]
    return servers, spaces, host_l, links


def skip_without_namespaces():
    why = Namespaces.available()
    if why:
        print(f"{os.path.basename(sys.argv[0])}: SKIPPED: {why}", flush=True)
        return True
    return False
