#!/usr/bin/env python3
"""The installed road under real systemd: a Debian 12 container booted with
systemd as its init (container.py) gets the three packages and is set up with
docs/deployment.md's commands, in their order, as one machine that is both the
server machine and the operator's. systemd itself runs three launch servers
(quillmoor-launchserver@NAME, the packaged unit with its whole sandbox):

  Store   redis-server --supervised systemd, Check=notify
  Gate    python3's HTTP server, Check=tcp
  Worker  sandbox_probe.py (a tiny server that reports its own sandbox), Check=command

The launcher (offscreen) starts them to StartOK and closes them with
-AutoLaunchClose; each unit is back in WaitToStart with one restart more. A
second road starts them again: the servers' own view of the sandbox is read,
`systemctl stop` closes a running server. A server that fails to start is
started once and quillmoor-ctl status names the cause. Store's launch server then
runs without systemd as the guide shows (--restart-on-exit from a shell) and
comes back after an exit command. The packages are then purged and nothing of
them may be left in the container.

  test_systemd_road.py [--build-dir BUILD | --debs FOLDER]

Exit codes: 0 passed, 1 failed, 77 skipped (not root; no systemd-nspawn, mmdebstrap
or Debian archive here)."""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import container
import packages
from quillmoor.errors import RunFailure, check, fail, log
from quillmoor.processes import read_text

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]  # as the installed example Quillmoor.ini has them
OPERATOR = "/root/quillmoor"
KEYS = "/etc/quillmoor/keys"
PROBE = "/srv/worker/sandbox_probe.py"
# Folders the service's user owns: only the sandbox keeps it from writing in the first two,
# and from seeing the third.
PROBE_WRITABLE = ["/usr/local/share/sandbox-probe", "/etc/sandbox-probe", "/var/lib/quillmoor"]
PROBE_HOME = "/home/sandbox-probe"
STOP_TIMEOUT_MS = 5000

NETBLOCK_INI = """[NetBlock]
Security = curve
KeyDir = keys

[Endpoints]
Store@Zone1 = tcp://127.0.0.1:7101
Gate@Zone1 = tcp://127.0.0.1:7102
Worker@Zone1 = tcp://127.0.0.1:7103

[Allow]
Store@Zone1 = Launcher, Operator
Gate@Zone1 = Launcher, Operator
Worker@Zone1 = Launcher, Operator
"""

NETWORK = """[Network]
BlockDllName=/usr/lib/quillmoor/libquillmoor-netblock.so
BlockConfig=NetBlock.ini
ServerName={name}
GroupName=Zone1
"""
SERVERS = {
    "Store": NETWORK + f"""
[Server]
Command=/usr/bin/redis-server --port 6379 --bind 127.0.0.1 --supervised systemd --save "" --appendonly no
StartTimeout=10000
StopTimeout={STOP_TIMEOUT_MS}

[Ready]
Check=notify
""",
    "Gate": NETWORK + f"""
[Server]
Command=/usr/bin/python3 -m http.server 8102 --bind 127.0.0.1
StartTimeout=10000
StopTimeout={STOP_TIMEOUT_MS}

[Ready]
Check=tcp
Port=8102
""",
    "Worker": NETWORK + f"""
[Server]
Command=/usr/bin/python3 {PROBE} 8103 {' '.join(PROBE_WRITABLE)} --home {PROBE_HOME}
WorkingDirectory=/srv/worker
StartTimeout=10000
StopTimeout={STOP_TIMEOUT_MS}

[Ready]
Check=command
Command=/usr/bin/python3 -c 'import urllib.request; urllib.request.urlopen("http://127.0.0.1:8103/", timeout=1)'
Interval=100
""",
}
BROKEN_WORKER = NETWORK + """
[Server]
Command=/bin/sh -c 'echo the worker cannot find its data >&2; exit 3'
StartTimeout=10000

[Ready]
Check=tcp
Port=8103
"""


def unit(name):
    return f"quillmoor-launchserver@{name}"


class Road:
    """The container and what the road keeps between its steps."""

    def __init__(self, machine, debs):
        self.c = machine
        self.debs = {name: os.path.basename(path) for name, path in debs.items()}
        self.launcher = None

    # -- helpers ---------------------------------------------------------------

    def show(self, name, prop):
        return self.c.run(["systemctl", "show", "-p", prop, "--value", unit(name)]).stdout.strip()

    def journal(self, name):
        """(unix time, message) of a unit's journal lines so far."""
        out = self.c.run(["journalctl", "-u", unit(name), "-o", "json", "--no-pager",
                          "--output-fields=MESSAGE,__REALTIME_TIMESTAMP"], timeout=30).stdout
        lines = []
        for text in out.splitlines():
            entry = json.loads(text)
            message = entry.get("MESSAGE")
            if isinstance(message, list):  # journald keeps non-UTF-8 text as bytes
                message = bytes(message).decode("utf-8", "replace")
            lines.append((int(entry["__REALTIME_TIMESTAMP"]) / 1e6, message or ""))
        return lines

    def ready_count(self, name):
        return sum("ready for commands; state WaitToStart" in m for _, m in self.journal(name))

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.2)
        fail(f"{what}: not within {timeout} s")

    def operator(self, script, timeout=60, check_exit=True):
        return self.c.sh(script, cwd=OPERATOR, timeout=timeout, check_exit=check_exit)

    def start_launcher(self):
        """`QT_QPA_PLATFORM=offscreen quillmoor -AutoLaunch &`: kept as this test's process."""
        log("(container) $ QT_QPA_PLATFORM=offscreen quillmoor -AutoLaunch &")
        self.launcher_log = open(os.path.join(self.c.log_dir, f"launcher-{time.time():.0f}.log"), "w")
        self.launcher = subprocess.Popen(
            ["nsenter", "-t", str(self.c.pid), "-a", "env", "-i", "-C", OPERATOR, "HOME=/root",
             "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QT_QPA_PLATFORM=offscreen", "quillmoor", "-AutoLaunch"],
            stdin=subprocess.DEVNULL, stdout=self.launcher_log, stderr=subprocess.STDOUT)

    def end_launcher(self, timeout):
        try:
            return self.launcher.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            fail(f"the launcher did not end within {timeout} s")
        finally:
            self.launcher_log.close()

    def kill_launcher(self):
        """Ends the unattended launcher: nsenter forks into the container's namespaces, so the
        launcher is nsenter's child, and ending nsenter alone would leave it running."""
        if self.launcher is None or self.launcher.poll() is not None:
            return
        children = []
        for task in glob.glob(f"/proc/{self.launcher.pid}/task/*/children"):
            with open(task, encoding="ascii") as handle:
                children += [int(pid) for pid in handle.read().split()]
        for signum in (signal.SIGTERM, signal.SIGKILL):
            for pid in children:
                try:
                    os.kill(pid, signum)
                except ProcessLookupError:
                    pass
            try:
                self.launcher.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                continue
        if self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait(timeout=10)
        self.launcher_log.close()

    def servers_answer(self):
        pong = self.c.sh("redis-cli -h 127.0.0.1 -p 6379 ping").stdout.strip()
        check(pong == "PONG", f"Store (redis) answers {pong!r}")
        page = self.c.sh("python3 -c 'import urllib.request; print(urllib.request.urlopen("
                         "\"http://127.0.0.1:8102/\", timeout=5).status)'").stdout.strip()
        check(page == "200", f"Gate (HTTP) answers {page!r}")
        found = json.loads(self.c.sh("python3 -c 'import urllib.request; print(urllib.request.urlopen("
                                     "\"http://127.0.0.1:8103/\", timeout=5).read().decode())'").stdout)
        log(f"every server answers: redis PING -> {pong}, Gate GET / -> {page}, Worker's probe pid {found['pid']}")
        return found

    # -- docs/deployment.md, in its order -------------------------------------

    def install(self):
        """§2 and §3: the packages with apt, from the files beside the operator."""
        for path in self.debs.values():
            check(os.path.exists(self.c.path(f"/root/{path}")), f"{path} was not copied in")
        common, launchserver, operator = (self.debs[n] for n in packages.NAMES)
        # apt asks before it installs, removes or purges: the operator says yes.
        self.c.sh(f"apt install ./{common} ./{launchserver}", stdin="Y\n", timeout=180)
        self.c.sh(f"apt install ./{common} ./{operator}", stdin="Y\n", timeout=180)
        listed = self.c.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\n", *packages.NAMES]).stdout
        check(listed.count("install ok installed") == 3, f"dpkg says:\n{listed}")
        enabled = self.c.run(["systemctl", "list-units", "--all", "--no-legend", "quillmoor*"]).stdout.strip()
        check(not enabled, f"installing started units: {enabled}")
        self.package_files = {}
        for name in packages.NAMES:
            self.package_files[name] = [p for p in self.c.run(["dpkg-query", "-L", name]).stdout.splitlines()
                                        if p.startswith("/")]

    def server_machine(self):
        """§2 for each server: its key pair, the secret key to the service's user, the check as that
        user; NetBlock.ini and LaunchServer-NAME.ini."""
        for name in START:
            self.c.sh(f"quillmoor-keygen --dir {KEYS} {name}@Zone1\n"
                      f"chown quillmoor:quillmoor {KEYS}/{name}@Zone1.key\n"
                      f"runuser -u quillmoor -- quillmoor-keygen --dir {KEYS} --check {name}@Zone1")
        self.c.sh("cat > /etc/quillmoor/NetBlock.ini", stdin=NETBLOCK_INI)
        for name, text in SERVERS.items():
            self.c.sh(f"cat > /etc/quillmoor/LaunchServer-{name}.ini", stdin=text.format(name=name))
        # Debian's redis-server package runs its own redis on 6379: Store's launch server runs it now.
        self.c.sh("systemctl disable --now redis-server")
        # The probe server and the folders only the sandbox keeps from it.
        self.c.sh(f"mkdir -p /srv/worker {PROBE_HOME}\ncat > {PROBE}",
                  stdin=read_text(os.path.join(HERE, "sandbox_probe.py")))
        self.c.sh(f"install -d -o quillmoor -g quillmoor /srv/worker {' '.join(PROBE_WRITABLE)} {PROBE_HOME}\n"
                  f"echo private > {PROBE_HOME}/notes.txt")

    def operators_machine(self):
        """§3: the operator's folder, the example files, the launcher's and quillmoor-ctl's keys."""
        self.c.sh("mkdir -p ~/quillmoor && cd ~/quillmoor\n"
                  "cp /usr/share/doc/quillmoor-common/examples/Quillmoor.ini "
                  "/usr/share/doc/quillmoor-common/examples/AfterClose.sh .\n"
                  "quillmoor-keygen --dir keys Launcher\n"
                  "quillmoor-keygen --dir keys --check Launcher\n"
                  "quillmoor-keygen --dir keys Operator")
        self.c.sh("cat > NetBlock.ini", stdin=NETBLOCK_INI, cwd=OPERATOR)

    def hand_out_keys(self):
        """§4 on one machine: the public keys go between the two folders without ssh."""
        for name in START:
            self.operator(f"cat > {KEYS}/Launcher.pub < keys/Launcher.pub\n"
                          f"cat > {KEYS}/Operator.pub < keys/Operator.pub\n"
                          f"quillmoor-keygen --dir {KEYS} --print-public {name}@Zone1 > keys/{name}@Zone1.pub")
        held = sorted(os.listdir(self.c.path(KEYS)))
        expected = sorted([f"{n}@Zone1.{kind}" for n in START for kind in ("key", "pub")] + ["Launcher.pub", "Operator.pub"])
        check(held == expected, f"{KEYS} holds {held}")

    def start_launch_servers(self):
        """§5, as written, for each server."""
        for name in START:
            out = self.c.sh(f"quillmoor-launchserver --config /etc/quillmoor/LaunchServer-{name}.ini --check-config")
            log(f"  exit 0: {out.stdout.strip().splitlines()[0]}\n  {out.stderr.strip()}")
            self.c.sh(f"systemctl enable --now {unit(name)}")
        for name in START:
            self.wait(lambda: self.ready_count(name) == 1, 30, f"{unit(name)} to be ready for commands")
            check(self.show(name, "ActiveState") == "active", f"{unit(name)} is not active")
            line = self.c.sh(f"journalctl -u {unit(name)} --no-pager -o cat | grep 'ready for commands'").stdout
            log(f"  journal {name}: {line.strip()}")

    def first_road(self):
        """§7: quillmoor-ctl check, the launcher to StartOK, every server answers, the close."""
        out = self.operator("quillmoor-ctl check")
        log(f"  quillmoor-ctl check: {out.stdout.strip().splitlines()[-1]}")
        restarts = {name: int(self.show(name, "NRestarts")) for name in START}
        self.start_launcher()
        self.operator("quillmoor-status --wait StartOK --timeout 60", timeout=90)
        self.servers_answer()
        self.operator("QT_QPA_PLATFORM=offscreen quillmoor -AutoLaunchClose", timeout=60)
        code = self.end_launcher(60)
        check(code == 0, f"the launcher ended with {code}")
        log("the launcher ended with 0")
        self.check_close_order()
        self.check_back_after_exit(restarts, 2)

    def check_close_order(self):
        """From the journal: each unit's server Closed, in the close flow's order."""
        closed = {}
        for name in CLOSE:
            times = [(t, m) for t, m in self.journal(name) if m.endswith("state Closed")]
            check(times, f"{unit(name)}'s journal has no 'state Closed'")
            closed[name] = times[-1]
        order = sorted(CLOSE, key=lambda n: closed[n][0])
        for name in CLOSE:
            log(f"  journal {time.strftime('%H:%M:%S', time.localtime(closed[name][0]))}"
                f".{int(closed[name][0] * 1000) % 1000:03d} {unit(name)}: {closed[name][1]}")
        check(order == CLOSE, f"the servers closed in the order {order}, not {CLOSE}")

    def check_back_after_exit(self, restarts, ready):
        """Each launch server ended on the exit command and systemd brought it back in WaitToStart."""
        for name in START:
            self.wait(lambda: self.ready_count(name) == ready, 30,
                      f"{unit(name)} to be back in WaitToStart after the exit command")
            now = int(self.show(name, "NRestarts"))
            check(now == restarts[name] + 1 and self.show(name, "ActiveState") == "active",
                  f"{unit(name)}: NRestarts {restarts[name]} -> {now}, {self.show(name, 'ActiveState')}")
            exits = [m for _, m in self.journal(name) if "exit command from Launcher" in m]
            log(f"  {unit(name)}: '{exits[-1]}'; NRestarts {restarts[name]} -> {now}, active, "
                f"back in WaitToStart ({ready} 'ready for commands' lines)")

    def second_road(self):
        """The group again on the restarted launch servers: the sandbox as the servers see it, then
        systemctl stop on each unit closes its running server."""
        self.start_launcher()
        self.operator("quillmoor-status --wait StartOK --timeout 60", timeout=90)
        found = self.servers_answer()
        self.check_sandbox(found)
        for name in CLOSE:
            main_pid = int(self.show(name, "MainPID"))
            children = self.c.run(["sh", "-c", f"cat /proc/{main_pid}/task/*/children"]).stdout.split()
            check(children, f"{unit(name)} runs no server")
            began = time.monotonic()
            self.c.sh(f"systemctl stop {unit(name)}", timeout=90)
            took = time.monotonic() - began
            check(self.show(name, "ActiveState") == "inactive", f"{unit(name)} is {self.show(name, 'ActiveState')}")
            left = [p for p in children if os.path.exists(self.c.path(f"/proc/{p}"))]
            check(not left, f"{unit(name)}: the server's processes {left} outlived systemctl stop")
            messages = [m for _, m in self.journal(name)]
            stopped = [m for m in messages if "SIGTERM received" in m or re.search(r": closed \d+ ms", m)]
            killed = [m for m in messages[-20:] if "SIGKILL" in m]
            check(not killed, f"{unit(name)}: the server had to be killed: {killed}")
            log(f"  systemctl stop {unit(name)}: {took:.1f} s (StopTimeout {STOP_TIMEOUT_MS} ms), server pid(s) "
                f"{' '.join(children)} gone; journal: {' / '.join(stopped[-2:])}")
        self.kill_launcher()

    def check_sandbox(self, found):
        """The servers' own view: no capabilities, no new privileges, seccomp, /usr and /etc read-only,
        /home hidden; redis checked from /proc/PID/status as well."""
        status = found["status"]
        log(f"  Worker's own view: {json.dumps(found, sort_keys=True)}")
        check(status["CapEff"] == status["CapPrm"] == status["CapBnd"] == "0000000000000000",
              f"the server holds capabilities: {status}")
        check(status["NoNewPrivs"] == "1" and status["Seccomp"] == "2", f"no new privileges / seccomp: {status}")
        writes = found["writes"]
        for folder in PROBE_WRITABLE[:2]:
            check(writes[folder].startswith("OSError: Read-only file system"),
                  f"the server wrote to {folder} or failed otherwise: {writes[folder]}")
        check(writes["/var/lib/quillmoor"] == "written", f"the server cannot write its state folder: {writes}")
        check(found["home"] == [] or str(found["home"]).startswith("PermissionError"),
              f"the server sees /home: {found['home']}")
        redis = self.c.run(["sh", "-c", "grep -E '^(Uid|CapEff|CapBnd|NoNewPrivs|Seccomp):' "
                                        "/proc/$(pidof redis-server)/status"]).stdout
        fields = dict(re.split(r":\s*", line, maxsplit=1) for line in redis.strip().splitlines())
        check(fields.get("CapEff") == fields.get("CapBnd") == "0000000000000000" and fields.get("NoNewPrivs") == "1",
              f"redis-server's status: {fields}")
        log(f"  redis-server's /proc/PID/status: {' '.join(f'{k}={v}' for k, v in fields.items())}")

    def failed_start(self):
        """A server that cannot start: started once, its cause in quillmoor-ctl status."""
        self.c.sh("cat > /etc/quillmoor/LaunchServer-Worker.ini", stdin=BROKEN_WORKER.format(name="Worker"))
        ready = {name: self.ready_count(name) for name in START}
        for name in START:
            self.c.sh(f"systemctl start {unit(name)}")
        for name in START:
            self.wait(lambda: self.ready_count(name) > ready[name], 30, f"{unit(name)} to be ready again")
        starts_before = self.server_starts("Worker")
        restarts = int(self.show("Worker", "NRestarts"))
        self.start_launcher()
        out = self.operator("quillmoor-status --wait StartOK --timeout 60", timeout=90, check_exit=False)
        check(out.returncode == 8, f"quillmoor-status --wait StartOK ended with {out.returncode}, not 8: "
                                   f"{out.stdout}{out.stderr}")
        log(f"  quillmoor-status --wait StartOK: exit 8: {out.stderr.strip()}")
        # AutoExit sends the exit command after Closed; systemd brings the launch server back.
        self.wait(lambda: int(self.show("Worker", "NRestarts")) > restarts, 30, "Worker's launch server to restart")
        self.wait(lambda: self.show("Worker", "ActiveState") == "active", 30, "Worker's unit to be active")
        # Long enough for a loop to show: several of the unit's restarts (RestartSec=1) and of the
        # launcher's passes (1.5 s) after the first failure.
        time.sleep(8)
        starts = self.server_starts("Worker") - starts_before
        restarts_after = int(self.show("Worker", "NRestarts")) - restarts
        log(f"  Worker's server started {starts} time(s); its unit restarted {restarts_after} time(s) "
            "since the launcher was started")
        # Waits for the start-loop rule of the launch servers that report their state when a launcher
        # (re)connects: without it this holds only because the launcher does not hear the restart.
        check(starts == 1, f"Worker's failed server was started {starts} times, not once")
        check(restarts_after <= 2, f"Worker's unit restarted {restarts_after} times: an exit loop")
        status = self.operator("quillmoor-ctl status", check_exit=False)
        text = status.stdout + status.stderr
        log("  quillmoor-ctl status (exit {}):\n{}".format(
            status.returncode, "\n".join("    " + l for l in text.strip().splitlines())))
        check("exited with code 3" in text, f"quillmoor-ctl status does not name the cause:\n{text}")
        self.kill_launcher()

    def dump(self):
        """What a failure needs: each unit's last journal lines, the launcher's log."""
        for name in START:
            out = self.c.run(["journalctl", "-u", unit(name), "-n", "25", "--no-pager", "-o", "short-precise"],
                             check_exit=False, timeout=30)
            print(f"--- journal of {unit(name)}\n{out.stdout.rstrip()}", flush=True)
        for path in sorted(os.listdir(self.c.log_dir)):
            if path.startswith("launcher-"):
                with open(os.path.join(self.c.log_dir, path), encoding="utf-8", errors="replace") as handle:
                    print(f"--- {path}\n{handle.read()[-3000:].rstrip()}", flush=True)

    def without_systemd(self):
        """docs/deployment.md's launch server without systemd, for Store, from a shell: it comes
        back after quillmoor-ctl exit in the same process, and SIGTERM ends it."""
        self.c.sh(f"systemctl stop {unit('Store')}", timeout=90)
        script = ("install -d -o quillmoor -g quillmoor /run/quillmoor-launchserver-Store\n"
                  "cd /var/lib/quillmoor && runuser -u quillmoor -- env RUNTIME_DIRECTORY=/run/quillmoor-launchserver-Store \\\n"
                  "  quillmoor-launchserver --config /etc/quillmoor/LaunchServer-Store.ini --restart-on-exit")
        log(f"(container) $ {script}")
        path = os.path.join(self.c.log_dir, "store-without-systemd.log")
        with open(path, "w", encoding="utf-8") as output:
            shell = subprocess.Popen(["nsenter", "-t", str(self.c.pid), "-a", "env", "-i", "-C", "/root",
                                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "sh", "-ec", script],
                                     stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        try:
            ready = lambda count: read_text(path).count("ready for commands; state WaitToStart") >= count
            self.wait(lambda: ready(1), 30, "Store's launch server without systemd to be ready")
            self.operator("quillmoor-ctl exit Store@Zone1")
            self.wait(lambda: ready(2), 30, "Store's launch server to be back after the exit command")
            check(shell.poll() is None, "the launch server without systemd ended on the exit command")
            lines = [line for line in read_text(path).splitlines()
                     if "starting again" in line or "ready for commands" in line]
            log("  " + "\n  ".join(lines))
            # To the launch server alone, as kill PID would: runuser dies of a SIGTERM of its own.
            os.kill(descendant(shell.pid, "/usr/bin/quillmoor-launchserver"), signal.SIGTERM)
            code = shell.wait(timeout=30)
            check(code == 0, f"SIGTERM: the launch server without systemd ended with {code}:\n{read_text(path)[-2000:]}")
            log("  SIGTERM: ended with 0")
            self.c.sh("rm -r /run/quillmoor-launchserver-Store")
        finally:
            if shell.poll() is None:
                os.killpg(shell.pid, signal.SIGKILL)
                shell.wait(timeout=15)

    def server_starts(self, name):
        return sum(1 for _, m in self.journal(name) if re.search(r": running .* as pid \d+", m))

    def purge(self):
        """§9 on one machine: stop, remove, purge; the files we made ourselves; then nothing is left."""
        for name in START:
            self.c.sh(f"systemctl stop {unit(name)}", timeout=90)
        self.c.sh(f"rm -r /srv/worker {' '.join(PROBE_WRITABLE[:2])} {PROBE_HOME}")
        # On this one machine apt removes quillmoor as well, as it needs quillmoor-common.
        self.c.sh("apt remove quillmoor-launchserver quillmoor-common", stdin="Y\n", timeout=120)
        self.c.sh("apt purge quillmoor-launchserver quillmoor-common", stdin="Y\n", timeout=120)
        self.c.sh("rm -r /etc/quillmoor\nuserdel quillmoor")
        left = self.c.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Abbrev}\n", *packages.NAMES],
                          check_exit=False).stdout
        check(all(line.split()[1] == "un" for line in left.splitlines() if len(line.split()) > 1)
              or not left.strip(), f"dpkg still knows: {left}")
        files = [p for name in packages.NAMES for p in self.package_files[name]]
        remaining = [p for p in files if os.path.lexists(self.c.path(p)) and "quillmoor" in p]
        check(not remaining, f"left in the container after the purge: {remaining}")
        named = []
        for top in packages.SEARCHED:
            for folder, dirs, names in os.walk(self.c.path(top)):
                named += [os.path.join(folder, n) for n in dirs + names if "quillmoor" in n]
        named = [p[len(self.c.path("")):] for p in named]
        check(not named, f"paths named quillmoor after the purge: {named}")
        log("purged: no file of the packages, no unit link, no state or runtime folder, nothing named quillmoor")


def descendant(pid, program):
    """The first process below pid (seen from this host) that runs program."""
    pending = [pid]
    while pending:
        parent = pending.pop(0)
        for task in glob.glob(f"/proc/{parent}/task/*/children"):
            try:
                with open(task, encoding="ascii") as handle:
                    children = [int(child) for child in handle.read().split()]
            except OSError:
                continue
            for child in children:
                try:
                    if os.readlink(f"/proc/{child}/exe") == program:
                        return child
                except OSError:
                    pass
                pending.append(child)
    fail(f"no {program} runs below pid {pid}")


def copy_debs(machine, debs):
    for path in debs.values():
        shutil.copy(path, machine.path("/root/"))


def test(debs, log_dir):
    began = time.monotonic()
    root = container.tree()
    log(f"tree ready after {time.monotonic() - began:.0f} s")
    with container.Container(root, os.path.join(log_dir, "container.log")) as machine:
        machine.log_dir = log_dir
        log(f"container booted after {time.monotonic() - began:.0f} s (PID 1 is {machine.pid} here)")
        road = Road(machine, debs)
        try:
            copy_debs(machine, debs)
            road.install()
            road.server_machine()
            road.operators_machine()
            road.hand_out_keys()
            road.start_launch_servers()
            road.first_road()
            road.second_road()
            road.failed_start()
            road.without_systemd()
            road.purge()
        except BaseException:
            road.dump()
            raise
        finally:
            road.kill_launcher()
    log(f"the systemd road took {time.monotonic() - began:.0f} s")


def skip_reason():
    if os.geteuid() != 0:
        return "not root (systemd-nspawn needs root)"
    try:
        container.require_tools()
        container.mirror()
    except container.Unavailable as why:
        return str(why)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build", help="cpack the packages from this build tree")
    parser.add_argument("--debs", help="test the packages in this folder instead (e.g. dist/)")
    args = parser.parse_args()
    name = os.path.basename(sys.argv[0])
    why = skip_reason()
    if why:
        print(f"{name}: SKIPPED: {why}", flush=True)
        return SKIP
    try:
        debs = packages.found_in(args.debs) if args.debs else packages.build(args.build_dir)
        log_dir = os.path.join(os.path.abspath(args.build_dir), "systemd-road")
        shutil.rmtree(log_dir, ignore_errors=True)
        os.makedirs(log_dir)
        test(debs, log_dir)
    except container.Unavailable as why:
        print(f"{name}: SKIPPED: {why}", flush=True)
        return SKIP
    except (RunFailure, subprocess.TimeoutExpired) as error:
        print(f"{name}: FAILED: {error}", flush=True)
        return 1
    print(f"{name}: passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
