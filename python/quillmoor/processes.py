"""Starting and ending the programs a run needs, with every wait bounded.

Each program starts in a session of its own: Ctrl-C on the terminal reaches only
the driver, which then ends every group it started in order (SIGTERM first, so a
launch server closes its server; SIGKILL after a grace period). The driver is a
child subreaper, so a server orphaned by a killed launch server comes back to it
and is ended too, instead of running on under init."""
import ctypes
import os
import signal
import subprocess
import time

from .errors import Interrupted, fail, log

STOP_GRACE = 12  # s: a launch server's default StopTimeout is 10 s


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns something true and returns that; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            fail(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def wait_exit(process, timeout, what):
    """The exit code of a process once it has ended; fails if it runs past timeout seconds."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        fail(f"{what} did not end within {timeout:g} s")


def process_alive(pid):
    """True while pid runs; a zombie counts as ended."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_text(path):
    """A log as it is now; empty if the program has not written it yet."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def tail(path, lines):
    """The last lines of a log, or None when it holds nothing."""
    return "".join(read_text(path).splitlines(keepends=True)[-lines:]) or None


def catch_signals(limit=None):
    """Turns SIGINT, SIGTERM and, after limit seconds, SIGALRM into Interrupted, so that the
    run's clean-up runs whatever the driver was waiting for. Returns what release_signals needs."""
    def interrupted(signum, _frame):
        raise Interrupted(f"stopped by signal {signal.Signals(signum).name}")

    def over_time(_signum, _frame):
        raise Interrupted(f"the run went over its own limit of {limit} s")
    saved = {s: signal.signal(s, interrupted) for s in (signal.SIGINT, signal.SIGTERM)}
    if limit:
        saved[signal.SIGALRM] = signal.signal(signal.SIGALRM, over_time)
        signal.alarm(limit)
    return saved


def hold_signals():
    """For the clean-up: an interrupted one would leave servers behind, so Ctrl-C waits for it."""
    signal.alarm(0)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)


def release_signals(saved):
    for signum, handler in saved.items():
        signal.signal(signum, handler)


def become_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        log("warning: cannot become a child subreaper; orphaned servers are left to init")


def _children():
    me = os.getpid()
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == me:
                    found.append(int(entry))
        except (OSError, IndexError):
            continue
    return found


def _signal_group(pid, signum):
    try:
        os.killpg(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


class Processes:
    """Every program a run started, with its label and log, ended together by stop_all."""

    def __init__(self):
        self.started = []  # (label, Popen, log path or None)

    def spawn(self, label, argv, cwd, log_path=None, show_stdout=False, netns=None, env=None):
        """Starts argv in cwd in a session of its own. Standard error goes to log_path (appended;
        none: discarded), standard output too unless show_stdout leaves it on the driver's."""
        if netns is not None:
            argv = ["ip", "netns", "exec", netns] + argv
        out = open(log_path, "ab") if log_path else subprocess.DEVNULL
        try:
            process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                       stdout=None if show_stdout else out, stderr=out,
                                       env={**os.environ, **(env or {})}, start_new_session=True)
        finally:
            if log_path:
                out.close()
        self.started.append((label, process, log_path))
        return process

    def logs(self):
        """Every log file written to, once each, in the order the programs started."""
        return list(dict.fromkeys(path for _label, _process, path in self.started if path))

    def stop_all(self, grace=STOP_GRACE):
        """SIGTERM to every group still running, SIGKILL to what outlives grace seconds, then the
        same for whatever was orphaned and came back to this subreaper."""
        live = [p for _label, p, _path in self.started if p.poll() is None]
        for process in live:
            _signal_group(process.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        for process in live:
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                _signal_group(process.pid, signal.SIGKILL)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    log(f"clean-up: pid {process.pid} outlived SIGKILL")
        self._end_orphans()

    def reap_orphans(self):
        """Reaps the orphans that came back to this subreaper and have ended since (a killed
        launch server's server, once its successor ended it); returns the pids still running."""
        mine = {process.pid for _label, process, _path in self.started}
        running = []
        for pid in _children():
            if pid in mine:
                continue
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == 0:
                    running.append(pid)
            except ChildProcessError:
                pass
        return running

    @staticmethod
    def _end_orphans():
        for _round in range(20):
            orphans = _children()
            if not orphans:
                return
            for pid in orphans:
                _signal_group(pid, signal.SIGKILL)
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                try:
                    if os.waitpid(-1, os.WNOHANG)[0] == 0:
                        time.sleep(0.02)
                except ChildProcessError:
                    break
