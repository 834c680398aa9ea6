#!/usr/bin/env python3
"""A tiny server that looks at the sandbox it was started in, from its own process,
and serves what it found as JSON over HTTP on 127.0.0.1:PORT.

  sandbox_probe.py PORT WRITABLE_IF_UNSANDBOXED... --home HOME_DIR

Each WRITABLE_IF_UNSANDBOXED folder is one the server's user owns, so that only the
sandbox (a read-only /usr or /etc) keeps it from writing there; HOME_DIR is a folder
under /home that the sandbox should hide."""
import http.server
import json
import os
import sys


def try_write(folder):
    path = os.path.join(folder, f"probe-{os.getpid()}")
    try:
        with open(path, "w", encoding="ascii") as handle:
            handle.write("written\n")
        os.unlink(path)
        return "written"
    except OSError as error:
        return f"{type(error).__name__}: {os.strerror(error.errno)}"


def status_fields():
    fields = {}
    with open("/proc/self/status", encoding="ascii") as handle:
        for line in handle:
            key, _, value = line.partition(":")
            if key in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs", "Seccomp", "Uid"):
                fields[key] = value.strip()
    return fields


def findings(folders, home):
    try:
        home_entries = sorted(os.listdir(home))
    except OSError as error:
        home_entries = f"{type(error).__name__}: {os.strerror(error.errno)}"
    return {"pid": os.getpid(), "status": status_fields(), "writes": {f: try_write(f) for f in folders},
            "home": home_entries, "cwd": os.getcwd()}


def main():
    port, rest = int(sys.argv[1]), sys.argv[2:]
    home = rest[rest.index("--home") + 1]
    folders = [f for f in rest if f not in ("--home", home)]
    body = (json.dumps(findings(folders, home), indent=1) + "\n").encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_args):
            pass

    http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    main()
