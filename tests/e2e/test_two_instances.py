#!/usr/bin/env python3
"""Two groups on one machine, each launcher under an instance name of its own
(QUILLMOOR_INSTANCE): both start their own servers through their own launch
servers at the same time; quillmoor-status --instance shows each only its own;
a second copy with -AutoLaunchClose hands over to the first copy of its own
instance, which closes its group alone while the other runs on, and then the
other group closes the same way. quillmoor-ctl with an instance name, run from
elsewhere, asks that group's launch servers. The launchers keep off the blocks
of the machine's launcher without an instance name."""
import json
import os
import re
import struct
import subprocess
import sys

from e2elib import RecordedServer, Run, main_wrapper
from quillmoor.config import GROUP
from quillmoor.errors import check, log
from quillmoor.processes import read_text
from quillmoor.status import INSTANCE_BLOCK

# Names of their own, so that what one quillmoor-status lists can only be its group's.
GROUPS = {
    "a": (["Store", "Gate", "Worker"], ["Gate", "Worker", "Store"]),
    "b": (["Ledger", "Relay", "Mill"], ["Mill", "Ledger", "Relay"]),
}


def block_pid(name):
    """The process id a single-instance block holds, or None without the block."""
    try:
        with open(f"/dev/shm/{name}", "rb") as block:
            data = block.read(4)
    except FileNotFoundError:
        return None
    return struct.unpack("<I", data)[0] if len(data) == 4 else None


def remove_blocks(run):
    """The blocks of names this test alone used: nobody reads them after it."""
    for name in run.status.blocks:
        if os.path.exists(f"/dev/shm/{name}"):
            os.remove(f"/dev/shm/{name}")


def start(run, key, delay):
    start_order, close_order = GROUPS[key]
    run.start([RecordedServer(name, delay=delay) for name in start_order], start_order, close_order)


def check_own_servers(run, key, stage):
    """quillmoor-status --instance lists exactly this group's start flow, at stage."""
    seen = run.status.json()
    names = sorted(s["name"] for s in seen.get("servers", []))
    expected = sorted(f"{n}@{GROUP}" for n in GROUPS[key][0])
    check(seen.get("stageName") == stage and names == expected,
          f"quillmoor-status --instance {run.instance}: {seen.get('stageName')}, {names}; "
          f"expected {stage}, {expected}")
    log(f"quillmoor-status --instance {run.instance}: {stage}, {', '.join(names)}")


def check_ctl_finds_its_group(run, key, by_variable):
    """quillmoor-ctl status with the instance name, from a folder of neither group, takes the
    group from that instance's running launcher."""
    argv = [run.program("quillmoor-ctl"), "status", "--json"]
    env = {k: v for k, v in os.environ.items() if k != "QUILLMOOR_NETBLOCK_CONFIG"}
    if by_variable:
        env["QUILLMOOR_INSTANCE"] = run.instance
    else:
        argv += ["--instance", run.instance]
    out = subprocess.run(argv, cwd="/", capture_output=True, text=True, timeout=60, env=env)
    try:
        seen = json.loads(out.stdout)
    except json.JSONDecodeError:
        seen = {}
    names = sorted(s["name"] for s in seen.get("servers", []))
    expected = sorted(f"{n}@{GROUP}" for n in GROUPS[key][0])
    check(out.returncode == 0 and names == expected
          and os.path.realpath(seen.get("config", "")) == os.path.realpath(run.path("Quillmoor.ini"))
          and all(s["stateName"] == "StartOK" for s in seen["servers"]),
          f"quillmoor-ctl status for {run.instance}: exit {out.returncode}, {names}, config "
          f"{seen.get('config')}:\n{out.stdout}{out.stderr}")
    log(f"quillmoor-ctl status ({'QUILLMOOR_INSTANCE' if by_variable else '--instance'} {run.instance}), "
        f"run from /: {out.stderr.strip()}")


def close_by_own_second_copy(run, other):
    """The second copy names this run's first copy, not the other's, and this group closes."""
    run.run_second_copy("-AutoLaunchClose")
    text = read_text(run.path("second-copy.log"))
    holder = re.search(r"another copy runs as pid (\d+)", text)
    check(holder and int(holder.group(1)) == run.launcher.pid,
          f"the second copy of {run.instance} handed over to {holder and holder.group(1)}, not to "
          f"{run.launcher.pid} (the other instance's first copy is {other.launcher.pid}):\n{text}")
    log(f"the second copy of {run.instance} handed over to its first copy, pid {run.launcher.pid}")
    run.check_closed_end()


def test():
    tag = os.getpid()  # the names of this test alone, whatever else runs on the machine
    with Run("instance-a", overall_timeout=140, instance=f"qa{tag}") as a, \
            Run("instance-b", overall_timeout=None, instance=f"qb{tag}") as b:
        for run in (a, b):
            run.cleanups.append(lambda run=run: remove_blocks(run))
        start(a, "a", 0.4)
        start(b, "b", 0.3)
        a.wait_started(timeout=60)
        b.wait_started(timeout=60)
        log("both groups at StartOK")

        for run, other in ((a, b), (b, a)):
            check(run.launcher.poll() is None,
                  f"the launcher of {run.instance} ended:\n{read_text(run.path('launcher.log'))}")
            check(block_pid(f"{INSTANCE_BLOCK}-{run.instance}") == run.launcher.pid,
                  f"/dev/shm/{INSTANCE_BLOCK}-{run.instance} does not name its launcher {run.launcher.pid}")
            check(block_pid(INSTANCE_BLOCK) not in (run.launcher.pid, other.launcher.pid),
                  f"/dev/shm/{INSTANCE_BLOCK}, the machine's block without an instance name, names "
                  f"{block_pid(INSTANCE_BLOCK)}")
        check_own_servers(a, "a", "StartOK")
        check_own_servers(b, "b", "StartOK")
        # The variable is the tools' default as it is the launcher's.
        out = subprocess.run([b.program("quillmoor-status")], capture_output=True, text=True, timeout=20,
                             env={**os.environ, "QUILLMOOR_INSTANCE": b.instance})
        check(out.returncode == 0 and f"_Quillmoor_StartState-{b.instance}" in out.stdout
              and all(n in out.stdout for n in GROUPS["b"][0])
              and not any(n in out.stdout for n in GROUPS["a"][0]),
              f"QUILLMOOR_INSTANCE={b.instance} quillmoor-status: exit {out.returncode}\n{out.stdout}")
        for run in (a, b):
            run.check_servers_answer()
            run.check_start_order()
        check_ctl_finds_its_group(a, "a", by_variable=False)
        check_ctl_finds_its_group(b, "b", by_variable=True)

        close_by_own_second_copy(a, b)
        check(b.launcher.poll() is None, "the other group's launcher ended with the first group's close")
        check_own_servers(b, "b", "StartOK")
        for name in GROUPS["b"][0]:
            check(not b.servers[name].times("term"), f"{name} was asked to stop by the other group's close")
        b.check_servers_answer()
        log("the other group runs on")

        close_by_own_second_copy(b, a)


if __name__ == "__main__":
    sys.exit(main_wrapper(test))
