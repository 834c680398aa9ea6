"""How a run fails and how it says what it is doing.

Every check raises RunFailure with a message that names what went wrong, so the
demo, a test and the benchmark each end the same way: the run stops everything
it started, then the caller prints the reason and picks its exit code."""
import sys
import time


class RunFailure(Exception):
    """Something the run checks did not hold; the message says what."""


class BlockInterference(RunFailure):
    """Another process wrote the machine's launcher blocks while this run used them:
    not the launcher's fault, so a benchmark may measure again."""


class Interrupted(RunFailure):
    """Ctrl-C, SIGTERM or the run's own time limit: end everything, now."""


def fail(message):
    raise RunFailure(message)


def check(condition, message):
    if not condition:
        fail(message)


def log(message):
    """A progress line with the wall-clock time, to match it against the programs' logs."""
    now = time.time()
    print(f"[{time.strftime('%H:%M:%S', time.localtime(now))}.{int(now * 1000) % 1000:03d}] {message}",
          file=sys.stdout, flush=True)
