"""What the launcher publishes: the start-state block, read through quillmoor-status
as a script would, and byte by byte to make sure the stage seen is this run's.

The block has a fixed, machine-wide name (one per instance name). quillmoor-status
tells a live launcher from one that has ended, but not this run's launcher from
another one started on the same machine meanwhile; the exact text each stage must
carry does."""
import json
import os
import struct
import subprocess

from .config import GROUP
from .errors import BlockInterference, check, fail, log
from .processes import wait_until

START_STATE_BLOCK = "/dev/shm/_Quillmoor_StartState"
INSTANCE_BLOCK = "_Quillmoor"
INSTANCE_VARIABLE = "QUILLMOOR_INSTANCE"


def instance_blocks(instance=None):
    """(single-instance, start-state, progress) as /dev/shm names them, for the launcher started
    with QUILLMOOR_INSTANCE=instance, or without one."""
    suffix = f"-{instance}" if instance else ""
    return tuple(f"{name}{suffix}" for name in (INSTANCE_BLOCK, "_Quillmoor_StartState", "_Quillmoor_Progress"))
STAGES = ["NotYetReady", "WaitToStart", "Starting", "StartOK", "Closing", "ClosedOK"]
STATE_CODES = {"None": 0, "WaitToStart": 1, "Starting": 2, "StartOK": 3, "Closing": 4, "Closed": 5}


def read_start_state_block(path=START_STATE_BLOCK):
    """(stage, text) straight from the block's bytes: stage int32, length uint32, text."""
    with open(path, "rb") as block:
        data = block.read()
    check(len(data) == 1032, f"{path} is {len(data)} bytes, not 1032")
    stage, length = struct.unpack_from("<iI", data, 0)
    check(length <= 1024, f"{path}: text length {length} exceeds 1024")
    check(data[8 + length:] == bytes(1024 - length), f"{path}: bytes after the text are not zero")
    return stage, data[8:8 + length].decode("latin-1")


def state_text(names, state):
    """A flow's state-code text: its entries are kept in the order of their full names."""
    return "".join(f"{full}:{STATE_CODES[state]}\r\n" for full in sorted(f"{n}@{GROUP}" for n in names))


class Status:
    """quillmoor-status from bin_dir. With show_stderr its notes reach the driver's own
    standard error (the demo shows them); otherwise they go into failure messages. With an
    instance name it reads that instance's launcher only."""

    def __init__(self, bin_dir, show_stderr=False, instance=None):
        self.program = os.path.join(bin_dir, "quillmoor-status")
        self.show_stderr = show_stderr
        self.instance = instance
        self.blocks = instance_blocks(instance)
        self.start_state_block = "/dev/shm/" + self.blocks[1]

    def call(self, *args, timeout=20):
        instance = ["--instance", self.instance] if self.instance else []
        try:
            return subprocess.run([self.program, *instance, *args], stdout=subprocess.PIPE,
                                  stderr=None if self.show_stderr else subprocess.PIPE, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            fail(f"quillmoor-status {' '.join(args)} did not end within {timeout} s")

    def json(self):
        out = self.call("--json")
        try:
            return json.loads(out.stdout)
        except json.JSONDecodeError:
            fail(f"quillmoor-status --json printed no JSON (exit {out.returncode}): {out.stdout!r} {out.stderr!r}")

    def launcher_running(self):
        # 9: it runs, with servers marked degraded.
        return self.call("-q").returncode in (0, 9)

    def wait_no_launcher(self, timeout=30):
        """The launcher uses machine-wide block names: wait until no other copy holds them."""
        held = (self.blocks[1], self.blocks[0])

        def free():
            return not any(self.call("--block", name, "-q").returncode in (0, 9)
                           for name in held)
        if not free():
            log("another launcher holds the machine's blocks; waiting for it to end")
            wait_until(free, timeout, f"other launchers on this machine to end (they hold /{held[1]} "
                                      f"or /{held[0]})", interval=0.5)

    def wait_stage(self, stage, timeout, expected_text=None):
        """quillmoor-status --wait, then a look at the block itself: the stage and, when given,
        the exact text this run's launcher must have written with it."""
        out = self.call("--wait", stage, "--timeout", str(timeout), "-q", timeout=timeout + 10)
        reasons = {6: "the time-out ran out", 7: "the launcher ended first"}
        check(out.returncode == 0,
              f"quillmoor-status --wait {stage}: exit {out.returncode} ({reasons.get(out.returncode, 'error')}); "
              f"{(out.stderr or '').strip()}; now: {self.call().stdout!r}")
        seen, text = read_start_state_block(self.start_state_block)
        if expected_text is not None:
            expected_text = expected_text[:1024]  # the block keeps the text's first 1024 bytes
        if seen != STAGES.index(stage) or (expected_text is not None and text != expected_text):
            raise BlockInterference(
                f"quillmoor-status --wait {stage} ended with 0, but the block holds stage {seen}, text {text[:200]!r}"
                + (f" instead of {expected_text!r}" if expected_text is not None else "")
                + f": another process on this machine writes /{self.blocks[1]} (a test of another build?)")
