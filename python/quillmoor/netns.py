"""Hosts on one machine for the tests: network namespaces joined by veth links.
Root only. Each name carries the driver's pid, so that a later run can remove
what a killed one left behind.

A host may also have files of its own under /etc: `ip netns exec` mounts each
/etc/netns/NAME/ENTRY over /etc/ENTRY for the programs it runs there, so that
one folder such as /etc/quillmoor holds only that host's keys and settings."""
import os
import re
import shutil
import signal
import subprocess

from .errors import fail
from .processes import process_alive

ETC_NETNS = "/etc/netns"


class Namespaces:
    """Network namespaces and veth links with names unique to this process, removed with
    their /etc/netns folders by the run's clean-up."""

    def __init__(self, run, prefix="qme2e"):
        self.run = run
        self.prefix = prefix
        self.tag = f"{prefix}{os.getpid()}"
        self.names = []
        self.made_etc_netns = False
        self.remove_stale()
        run.cleanups.append(self.remove_all)

    @staticmethod
    def available():
        """None when namespaces and veth links can be made here, else why not."""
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
        names = {line.split()[0] for line in out.stdout.splitlines() if line.split()}
        if os.path.isdir(ETC_NETNS):
            names.update(os.listdir(ETC_NETNS))
        for name in names:
            match = re.fullmatch(rf"{self.prefix}(\d+)[a-z0-9]+", name)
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
        shutil.rmtree(os.path.join(ETC_NETNS, name), ignore_errors=True)

    def add(self, suffix):
        name = self.tag + suffix
        self.ip("netns", "add", name)
        self.names.append(name)
        self.ip("-n", name, "link", "set", "lo", "up")
        return name

    def etc(self, name, entry):
        """The folder that programs run in host name see as /etc/ENTRY; made empty here. The
        real /etc/ENTRY must exist for the mount."""
        path = os.path.join(ETC_NETNS, name, entry)
        self.made_etc_netns = self.made_etc_netns or not os.path.isdir(ETC_NETNS)
        os.makedirs(path)
        return path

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
        if self.made_etc_netns:
            try:
                os.rmdir(ETC_NETNS)
            except OSError:  # something else put a host of its own there meanwhile
                pass
