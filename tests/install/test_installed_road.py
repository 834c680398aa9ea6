#!/usr/bin/env python3
"""The road from the installed packages alone, nothing from the build tree: cpack
makes the packages from a build tree, dpkg installs them for real, and four
hosts (network namespaces, each with its own /etc/quillmoor) run a group as
docs/deployment.md sets one up: three server machines with one launch server
each, started as their systemd unit starts them, running python3's HTTP server,
and the operator's machine with the launcher, offscreen with -AutoLaunch, and a
second copy with -AutoLaunchClose that hands over at StartOK. Each host makes
its own keys and holds only its secret key and the public keys it needs. Then
the packages are removed and purged, and nothing of them may be left.

  test_installed_road.py [--build-dir BUILD | --debs FOLDER]

Exit codes: 0 passed, 1 failed, 77 skipped (not root, no network namespaces, or
quillmoor packages already installed here, which the test would replace)."""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys

import man_page_sections
import packages
from quillmoor.config import Server
from quillmoor.errors import RunFailure, check, log
from quillmoor.netns import Namespaces
from quillmoor.processes import read_text
from quillmoor.road import first_times, print_road, read_log
from quillmoor.run import Run
from quillmoor.unit import ServiceInstance

SKIP = 77
LIBRARY = "/usr/lib/quillmoor/libquillmoor-netblock.so"
UNIT = "/usr/lib/systemd/system/quillmoor-launchserver@.service"
EXAMPLES = "/usr/share/doc/quillmoor-common/examples"
KEYS = "/etc/quillmoor/keys"
START = ["Store", "Gate", "Worker"]
CLOSE = ["Worker", "Gate", "Store"]  # as examples/Quillmoor.ini has them
# Server machine: (server, its address, the launcher's address on that link, HTTP port)
MACHINES = [("Store", "10.201.11.2", "10.201.11.1", 8101), ("Gate", "10.201.12.2", "10.201.12.1", 8102),
            ("Worker", "10.201.13.2", "10.201.13.1", 8103)]
BLOCK_PORT = 7101

NETBLOCK_INI = """[NetBlock]
Security = curve
KeyDir = keys

[Endpoints]
Store@Zone1 = tcp://10.201.11.2:7101
Gate@Zone1 = tcp://10.201.12.2:7101
Worker@Zone1 = tcp://10.201.13.2:7101

[Allow]
Store@Zone1 = Launcher, Operator
Gate@Zone1 = Launcher, Operator
Worker@Zone1 = Launcher, Operator
"""

LAUNCH_SERVER_INI = """[Network]
BlockDllName=/usr/lib/quillmoor/libquillmoor-netblock.so
BlockConfig=NetBlock.ini
ServerName={name}
GroupName=Zone1

[Server]
Command=/usr/bin/python3 -m http.server {port} --bind 127.0.0.1
StartTimeout=10000
StopTimeout=5000

[Ready]
Check=tcp
Port={port}
"""


def on(host, script, stdin=None, cwd=None):
    """One operator's shell command on a host, as root; returns its standard output."""
    log(f"[{host}] $ {script}")
    out = subprocess.run(["ip", "netns", "exec", host, "sh", "-ec", script], input=stdin, cwd=cwd,
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, f"[{host}] {script}: exit {out.returncode}\n{out.stdout}{out.stderr}")
    return out.stdout


class InstalledRun(Run):
    """The operator's folder is the run's folder; each launch server runs as its unit would."""

    def __init__(self):
        super().__init__("installed", bin_dir="/usr/bin", library=LIBRARY, overall_timeout=300)
        self.units = {}

    def spawn_launch_server(self, server):
        unit = ServiceInstance(UNIT, server.name)
        self.units[server.name] = unit
        self.cleanups.append(unit.stop)
        return unit.start(self.processes, server.log, netns=server.netns)


def set_up_server_machine(spaces, server):
    """docs/deployment.md, "Each server machine": the host's /etc/quillmoor as the package left it,
    its key pair, the group's NetBlock.ini and the server's LaunchServer-NAME.ini."""
    etc = spaces.etc(server.netns, "quillmoor")
    shutil.copytree("/etc/quillmoor", etc, dirs_exist_ok=True)
    on(server.netns, f"quillmoor-keygen --dir {KEYS} {server.full_name}\n"
                     f"chown quillmoor:quillmoor {KEYS}/{server.full_name}.key\n"
                     f"runuser -u quillmoor -- quillmoor-keygen --dir {KEYS} --check {server.full_name}")
    on(server.netns, "cat > /etc/quillmoor/NetBlock.ini", stdin=NETBLOCK_INI)
    on(server.netns, f"cat > /etc/quillmoor/LaunchServer-{server.name}.ini",
       stdin=LAUNCH_SERVER_INI.format(name=server.name, port=server.http_port))


def set_up_operator(run, host):
    """docs/deployment.md, "The operator's machine": the folder the launcher runs in."""
    on(host, f"cp {EXAMPLES}/Quillmoor.ini {EXAMPLES}/AfterClose.sh .\n"
             "quillmoor-keygen --dir keys Launcher\n"
             "quillmoor-keygen --dir keys --check Launcher\n"
             "quillmoor-keygen --dir keys Operator", cwd=run.root)
    on(host, "cat > NetBlock.ini", stdin=NETBLOCK_INI, cwd=run.root)


def hand_out_keys(run, host, servers):
    """The launcher's public key to every server machine, each server's to the operator's: what
    ssh or scp carries between real machines goes through the test's pipes here."""
    launcher_pub = read_text(run.path("keys", "Launcher.pub"))
    operator_pub = read_text(run.path("keys", "Operator.pub"))
    for server in servers:
        on(server.netns, f"cat > {KEYS}/Launcher.pub", stdin=launcher_pub)
        on(server.netns, f"cat > {KEYS}/Operator.pub", stdin=operator_pub)
        public = on(server.netns, f"quillmoor-keygen --dir {KEYS} --print-public {server.full_name}")
        on(host, f"cat > keys/{server.full_name}.pub", stdin=public, cwd=run.root)
    check_key_folders(run, servers)


def check_key_folders(run, servers):
    """Each machine: its own secret key, its own public key and its peers' public keys, no more."""
    names = [s.full_name for s in servers]
    expected = {run.path("keys"): {"Launcher.key", "Launcher.pub", "Operator.key", "Operator.pub",
                                   *(f"{n}.pub" for n in names)}}
    for server in servers:
        expected[os.path.join("/etc/netns", server.netns, "quillmoor", "keys")] = {
            f"{server.full_name}.key", f"{server.full_name}.pub", "Launcher.pub", "Operator.pub"}
    for folder, files in expected.items():
        check(set(os.listdir(folder)) == files, f"{folder} holds {sorted(os.listdir(folder))}, not {sorted(files)}")


def verify_unit():
    """systemd-analyze verify on an instance, where the tool is installed."""
    if shutil.which("systemd-analyze") is None:
        log("systemd-analyze is not installed: the unit is not verified")
        return
    out = subprocess.run(["systemd-analyze", "verify", "quillmoor-launchserver@Store.service"],
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 0 and not out.stderr.strip(),
          f"systemd-analyze verify: exit {out.returncode}\n{out.stdout}{out.stderr}")
    log("systemd-analyze verify quillmoor-launchserver@Store.service: no complaint")


def program_of(pid):
    """The program a process runs; empty when that cannot be seen (ended, or hidden from us)."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def check_installed(package_files):
    conffiles = packages.conffiles_of("quillmoor-launchserver")
    check(conffiles == ["/etc/quillmoor/NetBlock.ini"], f"conffiles of quillmoor-launchserver: {conffiles}")
    check(packages.user_exists(), "the quillmoor user was not made")
    running = [pid for pid in filter(str.isdigit, os.listdir("/proc"))
               if program_of(pid).startswith("/usr/bin/quillmoor")]
    check(not running, f"installing started programs: pids {running}")
    programs = [os.path.basename(path) for path in package_files if path.startswith("/usr/bin/")]
    check(len(programs) >= 4, f"the packages hold only these programs: {programs}")
    for program in programs:
        check(f"/usr/share/man/man1/{program}.1.gz" in package_files, f"no man page for {program}")
        problems = man_page_sections.problems(pathlib.Path(f"/usr/share/man/man1/{program}.1.gz"))
        check(not problems, f"the installed man page of {program}: {problems}")


def road(run, spaces):
    host = spaces.add("op")
    servers = []
    for index, (name, address, launcher_address, http_port) in enumerate(MACHINES, 1):
        netns = spaces.add(f"s{index}")
        spaces.link(host, launcher_address, netns, address)
        servers.append(Server(name, host=address, block_port=BLOCK_PORT, http_port=http_port, netns=netns,
                              folder=run.path(f"host-{name}")))
        os.makedirs(servers[-1].folder)
    set_up_operator(run, host)
    for server in servers:
        set_up_server_machine(spaces, server)
    hand_out_keys(run, host, servers)
    run.servers = {s.name: s for s in servers}
    run.start_order, run.close_order, run.launcher_netns = START, CLOSE, host

    run.start_launch_servers(timeout=30)
    log("three launch servers run as their unit runs them, each on its own host")
    # docs/deployment.md: the pre-flight check before the first Start.
    on(host, "quillmoor-ctl check", cwd=run.root)
    log("quillmoor-ctl check: every server ready to start")
    run.status.wait_no_launcher()
    run.start_launcher("-AutoLaunch")
    run.wait_started(timeout=60)
    for server in servers:
        code, body = run.http_get(server)
        check(code == 200 and "Directory listing" in body, f"{server.name}: HTTP {code} {body[:80]!r}")
    log("StartOK: every server answers HTTP on its host")

    run.run_second_copy("-AutoLaunchClose")
    code = run.wait_launcher_end(60)
    check(code == 0, f"the launcher ended with exit code {code}")
    check("every server of the group is closed" in read_text(run.path("closed.log")),
          "the installed example AfterClose.sh did not run")
    run.wait_launch_servers_end(30)
    log("closed: the launcher ended with 0, AfterClose.sh ran, each launch server ended on its exit command")
    check_order(run.servers)


def check_order(servers):
    """From the launch servers' own logs: StartOK came in the start flow's order, Closed in the close flow's."""
    print_road(servers, START, CLOSE)
    first = first_times([(t, name, what) for name, server in servers.items()
                         for t, what in read_log(server.log, server.full_name)])
    for order, state in ((START, "state StartOK"), (CLOSE, "state Closed")):
        times = [first.get((name, state)) for name in order]
        check(None not in times and times == sorted(times), f"{state} did not follow {order}: {times}")


def test(debs):
    """Installs, runs the road, purges; the purge also runs, and the user made goes, when a step fails."""
    user_was_there = packages.user_exists()
    before = packages.quillmoor_paths()
    try:
        packages.install(debs)
        package_files = [path for name in packages.NAMES for path in packages.files_of(name)]
        check_installed(package_files)
        verify_unit()
        with InstalledRun() as run:
            spaces = Namespaces(run, prefix="qminst")
            road(run, spaces)
        packages.remove_and_purge()
        packages.check_nothing_left(before, package_files)
        log("purged: no file of the packages, no state folder, nothing named quillmoor is left; the quillmoor "
            f"user {'stays, as Debian keeps system users' if packages.user_exists() else 'is gone'}")
    finally:
        packages.cleanup(user_was_there)


def skip_reason():
    why = Namespaces.available()
    if why:
        return why
    if packages.installed():
        return (f"quillmoor packages are installed on this machine ({', '.join(packages.installed())}); "
                "the test would replace them: purge them first")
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
        packages.require_tools()
        debs = packages.found_in(args.debs) if args.debs else packages.build(args.build_dir)
        test(debs)
    except RunFailure as error:
        print(f"{name}: FAILED: {error}", flush=True)
        return 1
    print(f"{name}: passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
