"""The Debian packages under test: made by cpack from a build tree, installed and
purged with dpkg, and the machine searched for anything of them left behind.

Installing is real: dpkg writes to /usr, /etc and /var and runs the maintainer
scripts. So nothing is done on a machine that already has a quillmoor package,
and a run always purges what it installed, also when it fails."""
import glob
import os
import shutil
import subprocess

from quillmoor.errors import check, fail, log

NAMES = ("quillmoor-common", "quillmoor-launchserver", "quillmoor")  # in install order
USER = "quillmoor"
# Where a package's files, or what its programs and maintainer scripts make, can be.
SEARCHED = ("/etc", "/usr", "/var", "/run", "/opt", "/srv")


def run(argv, timeout=120):
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    check(out.returncode == 0, f"{' '.join(argv)}: exit {out.returncode}\n{out.stdout[-3000:]}{out.stderr[-3000:]}")
    return out.stdout


def installed():
    """The quillmoor packages dpkg knows in any state but not-installed."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Abbrev}\n", *NAMES],
                         capture_output=True, text=True, timeout=30)
    return [line.split()[0] for line in out.stdout.splitlines() if len(line.split()) > 1
            and line.split()[1] != "un"]


def user_exists():
    return subprocess.run(["getent", "passwd", USER], capture_output=True, timeout=10).returncode == 0


def build(build_dir):
    """cpack from the build tree into BUILD/packages; returns {name: .deb path}."""
    out_dir = os.path.join(build_dir, "packages")
    shutil.rmtree(out_dir, ignore_errors=True)
    run(["cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out_dir], timeout=600)
    return found_in(out_dir)


def found_in(folder):
    debs = {}
    for name in NAMES:
        matches = glob.glob(os.path.join(folder, f"{name}_*.deb"))
        check(len(matches) == 1, f"{folder}: expected one {name}_*.deb, found {matches}")
        debs[name] = matches[0]
    return debs


def quillmoor_paths():
    """Every path whose name holds 'quillmoor' in the folders a package can touch."""
    found = set()
    for top in SEARCHED:
        for folder, dirs, files in os.walk(top):
            # The test hosts' own folders, removed by the run; and man-db's cache of formatted
            # pages (systemd-analyze verify runs man), which its daily job clears of stale ones.
            if folder.startswith(("/etc/netns", "/var/cache/man")):
                dirs[:] = []
                continue
            found.update(os.path.join(folder, name) for name in dirs + files if "quillmoor" in name)
    return found


def install(debs):
    run(["dpkg", "--install", *(debs[name] for name in NAMES)])
    for name in NAMES:
        status = run(["dpkg-query", "-W", "-f", "${Status}", name])
        check(status == "install ok installed", f"{name}: dpkg says {status!r}")
    log(f"installed {', '.join(os.path.basename(debs[name]) for name in NAMES)}")


def files_of(name):
    """What dpkg installed for a package: files and folders."""
    return [path for path in run(["dpkg-query", "-L", name]).splitlines() if path.startswith("/")]


def conffiles_of(name):
    return [line.split()[0] for line in run(["dpkg-query", "-W", "-f", "${Conffiles}", name]).splitlines()
            if line.strip()]


def remove_and_purge():
    """dpkg --remove, then --purge: both maintainer-script roads. Quiet when nothing is installed."""
    present = [name for name in reversed(NAMES) if name in installed()]
    if present:
        run(["dpkg", "--remove", *present])
        run(["dpkg", "--purge", *present])
        log(f"removed and purged {', '.join(present)}")


def check_nothing_left(before, package_files):
    """After the purge: no file of any package, no state, no conffile, nothing new named quillmoor."""
    check(not installed(), f"dpkg still knows {installed()}")
    left = sorted(path for path in package_files if os.path.lexists(path) and not _shared_folder(path))
    check(not left, f"left on the machine after the purge: {left}")
    new = sorted(quillmoor_paths() - before)
    check(not new, f"new paths named quillmoor after the purge: {new}")


def _shared_folder(path):
    """Folders such as /usr/bin that a package lists but does not own alone."""
    return os.path.isdir(path) and "quillmoor" not in path


def cleanup(user_was_there):
    """The clean-up of a run that installed: purge, and the user if this run made it (Debian
    keeps system users on purge; a test machine should not keep ours)."""
    try:
        remove_and_purge()
    except Exception as problem:  # the user goes whatever the purge did
        log(f"clean-up: {problem}")
    if not user_was_there and user_exists():
        subprocess.run(["userdel", USER], capture_output=True, timeout=30)
        subprocess.run(["groupdel", USER], capture_output=True, timeout=30)


def require_tools():
    for tool in ("cpack", "dpkg", "dpkg-query", "setpriv", "userdel"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed")
