#!/usr/bin/env python3
"""A real HTTP server that writes down its own road: when it was started,
when its port accepted connections, when it was asked to stop and when it
ended. The end-to-end tests read these records instead of trusting logs.

One JSON object per line in the record file:
  {"event": "start"|"listening"|"term"|"end", "t": <epoch seconds>, "pid": N, "pgid": N}
"""
import argparse
import functools
import http.server
import json
import os
import signal
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--name", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--record", required=True, help="file the events are appended to")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="seconds to spend 'starting up' before the port opens")
    args = parser.parse_args()

    def note(event):
        line = json.dumps({"event": event, "t": time.time(), "pid": os.getpid(), "pgid": os.getpgrp()})
        with open(args.record, "a", encoding="ascii") as record:
            record.write(line + "\n")
            record.flush()
            os.fsync(record.fileno())

    server = None
    stopping = threading.Event()

    def on_term(signum, _frame):
        if stopping.is_set():
            return
        stopping.set()
        note("term")
        if server is None:
            note("end")
            sys.exit(0)
        # shutdown() waits for serve_forever(), which runs on this very thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    note("start")

    deadline = time.monotonic() + args.delay
    while time.monotonic() < deadline:
        time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))

    root = os.path.join(os.getcwd(), "htdocs")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "index.html"), "w", encoding="ascii") as page:
        page.write(f"<h1>{args.name}</h1>\n")

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, fmt, *fmt_args):
            sys.stderr.write(f"{args.name}: {self.address_string()} {fmt % fmt_args}\n")

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer((args.host, args.port), functools.partial(Handler, directory=root))
    note("listening")
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    note("end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
