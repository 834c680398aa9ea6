"""A Debian 12 machine with systemd as its init, in a container on this host.

The root tree is made once by mmdebstrap from the Debian archive this machine's
apt already uses, and kept in a cache folder outside the checkout; its name
holds a hash of what went into it, so a changed package list makes a new one.
Each boot runs on a throwaway overlay of that tree (systemd-nspawn
--volatile=overlay: every write lands in a tmpfs), so the cache stays as made.
systemd-nspawn runs without machined (no systemd on this host: --register=no),
with its own network namespace (only loopback: the host's ports stay free), and
commands run inside through nsenter on the container's PID 1."""
import fcntl
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import time

from quillmoor.errors import check, fail, log

CACHE = os.environ.get("QUILLMOOR_TEST_CACHE", "/var/cache/quillmoor-test")
SUITE = "bookworm"
# What the installed road needs besides the packages under test: systemd as init, the
# packages' shared-library and declared dependencies (apt installs the .deb files with no
# archive), and the servers the road starts.
PACKAGES = sorted([
    "systemd", "systemd-sysv", "dbus", "libzmq5", "python3", "redis-server",
    "libqt6core6", "libqt6gui6", "libqt6widgets6", "qt6-qpa-plugins", "procps",
])
BUILD_SECONDS = 900
BOOT_SECONDS = 60


class Unavailable(Exception):
    """This machine cannot run the container: the message says why (the test is skipped)."""


def mirror():
    """The Debian archive of this machine's apt sources (deb822 or one-line form)."""
    texts = []
    for path in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*"))]:
        try:
            with open(path, encoding="utf-8", errors="replace") as handle:
                texts.append(handle.read())
        except OSError:
            continue
    for text in texts:
        for stanza in text.split("\n\n"):
            lines = [line.strip() for line in stanza.splitlines() if not line.strip().startswith("#")]
            fields = dict(line.split(":", 1) for line in lines if ":" in line and not line.startswith("deb"))
            fields = {key.strip(): value.strip() for key, value in fields.items()}
            if SUITE in fields.get("Suites", "").split() and "main" in fields.get("Components", "").split():
                return fields.get("URIs", "").split()[0]
            for line in lines:
                words = line.split()
                if len(words) >= 4 and words[0] == "deb" and words[-2] == SUITE and "[" not in words[1]:
                    return words[1]
    raise Unavailable(f"no Debian {SUITE} archive in /etc/apt/sources.list*")


def tree_path(archive):
    digest = hashlib.sha256("\n".join([SUITE, "minbase", archive, *PACKAGES]).encode()).hexdigest()[:16]
    return os.path.join(CACHE, f"{SUITE}-systemd-{digest}")


def require_tools():
    for tool in ("mmdebstrap", "systemd-nspawn", "nsenter"):
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} is not installed (scripts/setup installs it)")


def tree():
    """The cached root tree, made now when it is missing; returns its path. One run at a time
    makes it: a second waits on the cache's lock and then finds it made."""
    require_tools()
    archive = mirror()
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "lock"), "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _cached_or_made(archive)


def _cached_or_made(archive):
    path = tree_path(archive)
    if os.path.isfile(os.path.join(path, "etc", "road-tree-stamp")):
        log(f"container tree: {path} (cached)")
        return path
    partial = path + ".partial"
    remove_tree(partial)
    log(f"container tree: making {path} with mmdebstrap from {archive} ({', '.join(PACKAGES)})")
    began = time.monotonic()
    argv = ["mmdebstrap", "--variant=minbase", "--include=" + ",".join(PACKAGES), SUITE, partial,
            f"deb {archive} {SUITE} main"]
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=BUILD_SECONDS)
    except subprocess.TimeoutExpired:
        remove_tree(partial)
        raise Unavailable(f"mmdebstrap did not finish within {BUILD_SECONDS} s")
    if out.returncode != 0:
        remove_tree(partial)
        raise Unavailable(f"mmdebstrap could not make the tree from {archive} (exit {out.returncode}): "
                          f"{out.stderr.strip().splitlines()[-1:] or ''}")
    with open(os.path.join(partial, "etc", "road-tree-stamp"), "w", encoding="utf-8") as mark:
        mark.write("\n".join(argv) + "\n")
    os.rename(partial, path)
    for old in glob.glob(os.path.join(CACHE, f"{SUITE}-systemd-*")):
        if old != path and not old.endswith(".partial"):
            remove_tree(old)
    log(f"container tree: made in {time.monotonic() - began:.0f} s")
    return path


def mounts_under(path):
    """Mount points at or below path (mmdebstrap mounts /proc, /sys and /dev while it works)."""
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as handle:
        for line in handle:
            point = line.split()[4].replace("\\040", " ")
            if point == path or point.startswith(path.rstrip("/") + "/"):
                found.append(point)
    return found


def remove_tree(path):
    """Removes a tree that may hold mounts of an mmdebstrap that was cut short: they are unmounted
    first, and a tree with a mount left is not touched (removing it would reach into the host's
    /dev or /proc)."""
    for point in sorted(mounts_under(path), key=len, reverse=True):
        subprocess.run(["umount", "--recursive", point], capture_output=True, timeout=60)
    left = mounts_under(path)
    if left:
        raise Unavailable(f"{path} still holds mounts ({', '.join(left)}): unmount them, then remove it")
    shutil.rmtree(path, ignore_errors=True)


class Container:
    """One boot of the tree; a context manager that always powers it off."""

    def __init__(self, root, log_path):
        self.root = root
        self.log_path = log_path
        self.nspawn = None
        self.pid = None

    def __enter__(self):
        self.log_file = open(self.log_path, "w", encoding="utf-8")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--register=no", "--keep-unit", "--quiet", "--volatile=overlay",
             "--private-network", "--machine=quillmoor-test", "-D", self.root, "-b"],
            stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            self.pid = self._init_pid()
            self._wait_booted()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _init_pid(self):
        """The container's PID 1, seen from here: systemd-nspawn's child that runs systemd."""
        deadline = time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline:
            check(self.nspawn.poll() is None, f"systemd-nspawn ended with {self.nspawn.returncode}: "
                                              f"{self._log_tail()}")
            for task in glob.glob(f"/proc/{self.nspawn.pid}/task/*/children"):
                try:
                    with open(task, encoding="ascii") as handle:
                        children = handle.read().split()
                except OSError:
                    continue
                for child in children:
                    try:
                        if os.readlink(f"/proc/{child}/exe").endswith("/systemd"):
                            return int(child)
                    except OSError:
                        pass
            time.sleep(0.1)
        fail(f"the container's systemd did not start within {BOOT_SECONDS} s: {self._log_tail()}")

    def _wait_booted(self):
        """multi-user.target reached: asked again until systemd's bus answers at all."""
        deadline = time.monotonic() + BOOT_SECONDS
        state = ""
        while time.monotonic() < deadline:
            check(self.nspawn.poll() is None, f"systemd-nspawn ended with {self.nspawn.returncode}: "
                                              f"{self._log_tail()}")
            state = self.run(["systemctl", "is-system-running", "--wait"], check_exit=False,
                             timeout=BOOT_SECONDS).stdout.strip()
            if state in ("running", "degraded"):
                break
            time.sleep(0.2)
        check(state in ("running", "degraded"), f"the container did not boot: {state!r} {self._log_tail()}")
        if state == "degraded":
            failed = self.run(["systemctl", "--failed", "--no-legend", "--plain"], check_exit=False).stdout
            log(f"container booted degraded; failed units: {' '.join(line.split()[0] for line in failed.splitlines())}")

    def _log_tail(self):
        self.log_file.flush()
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as handle:
                return handle.read()[-1500:]
        except OSError:
            return ""

    def run(self, argv, stdin=None, check_exit=True, timeout=60, cwd="/"):
        """A command inside, in every namespace of the container, as its root, from cwd."""
        out = subprocess.run(["nsenter", "-t", str(self.pid), "-a", "env", "-C", cwd, *argv], input=stdin,
                             stdin=subprocess.DEVNULL if stdin is None else None,
                             capture_output=True, text=True, timeout=timeout)
        if check_exit:
            check(out.returncode == 0, f"(container) {' '.join(argv)}: exit {out.returncode}\n{out.stdout}{out.stderr}")
        return out

    def sh(self, script, stdin=None, cwd="/root", timeout=60, check_exit=True):
        """An operator's shell lines inside (sh -e), as root in a login-like environment."""
        log(f"(container) $ {script}")
        return self.run(["env", "-i", "HOME=/root", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                         "LANG=C.UTF-8", "sh", "-ec", script], stdin=stdin, cwd=cwd, timeout=timeout,
                        check_exit=check_exit)

    def path(self, inside):
        """A path inside the running container, seen from this host."""
        return f"/proc/{self.pid}/root{inside}"

    def __exit__(self, *exc):
        """poweroff, bounded; SIGKILL to systemd-nspawn's session when that does not end it."""
        if self.nspawn is None:
            return False
        if self.nspawn.poll() is None and self.pid:
            subprocess.run(["nsenter", "-t", str(self.pid), "-a", "systemctl", "poweroff", "--no-block"],
                           capture_output=True, timeout=30)
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        if self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)  # nspawn powers the container off on SIGTERM
            try:
                self.nspawn.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait(timeout=15)
        self.log_file.close()
        return False
