#!/usr/bin/python3
"""An allowed peer gone bad: connects with NAME's own key to each launch server and
sends malformed packets (random bytes, truncated headers, unknown commands) at a
bounded rate until DURATION seconds are over or SIGTERM comes.

  junk_peer.py KEYDIR NAME DURATION RATE SEED SERVER=ENDPOINT...

RATE is packets per second to each launch server; what the send queue does not take
is dropped, as a flood would. Prints "sent N dropped M" at the end. Needs python3-zmq."""
import random
import signal
import sys
import time

import zmq

BURST = 50


def read_key(path):
    with open(path, "rb") as f:
        keys = [line.strip() for line in f.read().splitlines() if line.strip() and not line.startswith(b"#")]
    assert len(keys) == 1 and len(keys[0]) == 40, path
    return keys[0]


def junk(rng):
    """Never a launch command the launch server acts on (01 01 then 1..4) nor a detail request (02 01)."""
    shape = rng.randrange(4)
    if shape == 0:
        return bytes([1, 1])[:rng.randrange(0, 3)]  # a header cut short, or nothing at all
    if shape == 1:
        return bytes([1, 1, rng.choice([0, 5, 0x7f, 0xff])])  # an unknown command
    if shape == 2:
        return bytes([1, 1, rng.randrange(5, 256)]) + rng.randbytes(rng.randrange(1, 64))  # unknown, too long
    return bytes([rng.randrange(3, 256)]) + rng.randbytes(rng.randrange(0, 512))


def main(argv):
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    keydir, name, duration, rate, seed = argv[0], argv[1], float(argv[2]), float(argv[3]), int(argv[4])
    rng = random.Random(seed)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    ctx = zmq.Context()
    sockets = []
    secret = read_key(f"{keydir}/{name}.key")
    for target in argv[5:]:
        server, endpoint = target.split("=", 1)
        sock = ctx.socket(zmq.DEALER)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.SNDHWM, 1000)
        sock.setsockopt(zmq.ROUTING_ID, name.encode())
        sock.curve_secretkey = secret
        sock.curve_publickey = zmq.curve_public(secret)
        sock.curve_serverkey = read_key(f"{keydir}/{server}.pub")
        sock.connect(endpoint)
        sockets.append(sock)
    sent = dropped = 0
    end = time.monotonic() + duration
    pause = BURST / rate
    try:
        while not stop and time.monotonic() < end:
            for sock in sockets:
                for _ in range(BURST):
                    try:
                        sock.send(junk(rng), zmq.NOBLOCK)
                        sent += 1
                    except zmq.Again:
                        dropped += 1
                while sock.poll(0):  # whatever comes back is not read by anyone
                    sock.recv()
            time.sleep(pause)
    finally:
        print(f"sent {sent} dropped {dropped}", flush=True)
        ctx.destroy(linger=0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
