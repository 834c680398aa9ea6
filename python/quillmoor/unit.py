"""A systemd service unit run as systemd would run it, where systemd is not the
init (a container, a CI machine): the installed unit file is read and %i filled
in; its state and runtime folders are made for its user; each ExecStartPre runs
and must succeed; ExecStart then runs in WorkingDirectory as User and Group,
with no new privileges when the unit says so, and with only the environment
systemd gives a service. Stopping sends SIGTERM to the main process alone
(KillMode=mixed), SIGKILL to what is left after TimeoutStopSec, and removes the
runtime folder.

Not done here: the sandbox (Protect*=, Private*=, SystemCallFilter=, ...),
Restart=, the journal. It shows that the unit's command line, user and
environment work; systemd-analyze verify checks the rest of the file."""
import os
import pwd
import shlex
import shutil
import signal
import subprocess

from .errors import check, fail
from .processes import read_text, tail

SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"
FOLDERS = {"StateDirectory": ("/var/lib", "STATE_DIRECTORY"), "RuntimeDirectory": ("/run", "RUNTIME_DIRECTORY")}


def read_unit(path):
    """{key: [values]} of the [Service] section, in order; an empty value clears the key's list."""
    values, section = {}, None
    for raw in read_text(path).splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        check("=" in line, f"{path}: not a key=value line: {line!r}")
        key, value = (part.strip() for part in line.split("=", 1))
        if section == "Service":
            values[key] = values.get(key, []) + [value] if value else []
    return values


class ServiceInstance:
    """One instance (NAME of unit@NAME.service) of a template unit."""

    def __init__(self, unit_path, instance):
        self.name = os.path.basename(unit_path).replace("@.", f"@{instance}.")
        self.settings = {key: [value.replace("%i", instance) for value in values]
                         for key, values in read_unit(unit_path).items()}
        for key, values in self.settings.items():
            for value in values:
                check("%" not in value.replace("%%", ""), f"{unit_path}: {key}={value}: only %i is filled in here")
        self.user = self.one("User")
        self.group = self.one("Group", self.user)
        self.process = None

    def one(self, key, default=None):
        values = self.settings.get(key, [])
        if not values:
            check(default is not None, f"{self.name}: no {key}=")
            return default
        return values[-1]

    def folders(self, key):
        """The paths of StateDirectory= or RuntimeDirectory=."""
        base = FOLDERS[key][0]
        return [os.path.join(base, word) for value in self.settings.get(key, []) for word in value.split()]

    def environment(self):
        """What systemd gives a system service with User=: no variable of the caller's."""
        account = pwd.getpwnam(self.user)
        env = {"PATH": SERVICE_PATH, "USER": self.user, "LOGNAME": self.user, "HOME": account.pw_dir,
               "SHELL": account.pw_shell}
        for key, (_base, variable) in FOLDERS.items():
            if self.folders(key):
                env[variable] = ":".join(self.folders(key))
        for value in self.settings.get("Environment", []):
            env.update(word.split("=", 1) for word in shlex.split(value))
        return env

    def wrap(self, command, netns):
        """The command line as it runs: in the host's namespace, with the service's environment,
        as its user; checks that the command line has no prefix this emulation does not know."""
        words = shlex.split(command)
        check(words and words[0].startswith("/"), f"{self.name}: {command!r}: not an absolute program path")
        argv = ["setpriv", f"--reuid={self.user}", f"--regid={self.group}", "--init-groups"]
        if self.one("NoNewPrivileges", "no") in ("yes", "true", "on", "1"):
            argv.append("--no-new-privs")
        argv = ["env", "-i", *(f"{k}={v}" for k, v in self.environment().items()), *argv, "--", *words]
        return (["ip", "netns", "exec", netns] if netns else []) + argv

    def make_folders(self):
        """StateDirectory= and RuntimeDirectory=, owned by the service's user as systemd makes them."""
        account = pwd.getpwnam(self.user)
        for folder in self.folders("StateDirectory") + self.folders("RuntimeDirectory"):
            os.makedirs(folder, mode=0o755, exist_ok=True)
            os.chown(folder, account.pw_uid, account.pw_gid)

    def start(self, processes, log_path, netns=None, timeout=20):
        """ExecStartPre, each waited for, then ExecStart; returns the main process."""
        self.make_folders()
        cwd = self.one("WorkingDirectory", "/")
        for command in self.settings.get("ExecStartPre", []):
            with open(log_path, "ab") as log:
                try:
                    code = subprocess.run(self.wrap(command, netns), cwd=cwd, stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=log, timeout=timeout).returncode
                except subprocess.TimeoutExpired:
                    fail(f"{self.name}: ExecStartPre={command} did not end within {timeout} s")
            check(code == 0, f"{self.name}: ExecStartPre={command} ended with exit {code}:\n{tail(log_path, 20)}")
        self.process = processes.spawn(self.name, self.wrap(self.one("ExecStart"), netns), cwd, log_path)
        return self.process

    def stop(self):
        """As systemctl stop with KillMode=mixed; then the runtime folder goes."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=float(self.one("TimeoutStopSec", "90")))
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        for folder in self.folders("RuntimeDirectory"):
            shutil.rmtree(folder, ignore_errors=True)
