"""The files a group needs on one machine: CURVE keys, NetBlock.ini, Quillmoor.ini,
AfterClose.sh and one LaunchServer.ini per server.

They are written exactly as an operator would write them by hand (docs/operator-
guide.md), so the demo's folder doubles as a worked example, and the tests drive
the programs through the same files a real installation has."""
import os
import socket
import subprocess
from dataclasses import dataclass, field

from .errors import check

GROUP = "Zone1"
LAUNCHER = "Launcher"
OPERATOR = "Operator"  # quillmoor-ctl's node, allowed beside the launcher
AFTER_CLOSE_MARK = "after-close.ran"  # AfterClose.sh leaves it, so a run can tell it ran


@dataclass
class Server:
    """One server and the launch server that runs it. The caller says how the server runs
    (command, readiness check, further [Server] keys); the run fills in folder and process."""
    name: str
    command: str = ""
    ready: dict = field(default_factory=lambda: {"Check": "none"})
    settings: dict = field(default_factory=dict)  # further [Server] keys, e.g. StopTimeout
    host: str = "127.0.0.1"      # where the launch server listens
    block_port: int = 0          # and on which port
    http_port: int = 0           # where the server answers, when it does
    netns: str = None            # network namespace of the launch server and its server
    folder: str = ""
    process: object = None       # the launch server's Popen
    launch_servers_started: int = 0

    @property
    def full_name(self):
        return f"{self.name}@{GROUP}"

    @property
    def log(self):
        return os.path.join(self.folder, "launchserver.log")


def free_ports(count, host="127.0.0.1"):
    """Distinct ports that were free a moment ago (all held open together while picked)."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((host, 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def make_keys(keygen, folder, nodes):
    """One CURVE key pair per node, made by quillmoor-keygen as an operator would."""
    os.makedirs(folder)
    for node in nodes:
        out = subprocess.run([keygen, "--dir", folder, node], capture_output=True, text=True, timeout=20)
        check(out.returncode == 0, f"quillmoor-keygen {node}: exit {out.returncode}: {out.stderr.strip()}")


def write_ini(path, sections, equals=" = ", header=""):
    """sections: {name: {key: value}}, written in order, a blank line between two sections."""
    blocks = [f"[{name}]\n" + "".join(f"{key}{equals}{value}\n" for key, value in keys.items())
              for name, keys in sections.items()]
    with open(path, "w", encoding="ascii") as f:
        f.write(header + "\n".join(blocks))


def write_netblock_ini(path, servers):
    """Every launch server listens at its endpoint and accepts the launcher and quillmoor-ctl."""
    write_ini(path, {"NetBlock": {"Security": "curve", "KeyDir": "keys"},
                     "Endpoints": {s.full_name: f"tcp://{s.host}:{s.block_port}" for s in servers},
                     "Allow": {s.full_name: f"{LAUNCHER}, {OPERATOR}" for s in servers}},
              header="; The network block library's settings, shared by the launcher and the launch servers.\n")


def write_launcher_ini(path, library, start_order, close_order):
    """The launcher's Quillmoor.ini: the real library, and the two flows by configured name."""
    def flow(order):
        return {"ServerCount": len(order), **{f"ServerName_{i}": name for i, name in enumerate(order)}}
    write_ini(path, {"Network": {"BlockDllName": library,
                                 "ServerName": LAUNCHER, "GroupName": GROUP},
                     "StartFlow": flow(start_order), "CloseFlow": flow(close_order)}, equals="=")


def write_launch_server_ini(path, library, server):
    """The server's output goes to server.log beside the launch server's own log, not into it."""
    write_ini(path, {"Network": {"BlockDllName": library,
                                 "BlockConfig": "../NetBlock.ini", "ServerName": server.name,
                                 "GroupName": GROUP},
                     "Server": {"Command": server.command, "WorkingDirectory": server.folder,
                                "Output": f"{server.folder}/server.log", **server.settings},
                     "Ready": server.ready})


def write_after_close(path):
    """What the launcher runs once the automatic close is done: a line on its output, and a mark."""
    with open(path, "w", encoding="ascii") as f:
        f.write("# Run by the launcher once every server is closed in the automatic close.\n"
                "echo\n"
                'echo "  *** AfterClose.sh: every server is closed; the launcher ends next ***"\n'
                "echo\n"
                f"date '+%F %T' > {AFTER_CLOSE_MARK}\n")
