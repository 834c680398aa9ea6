#!/usr/bin/python3
"""A peer of the network block library written with python3-zmq alone.

  netblock_peer.py client ENDPOINT NAME KEYDIR SERVER   connects as NAME, sends the
      3-byte query 01 01 01 until a 6-byte report comes back, prints it
  netblock_peer.py server ENDPOINT NAME KEYDIR CLIENT   listens as NAME, accepts CLIENT's
      key only, prints the first message from CLIENT (named by its key, whatever its
      routing id) and answers 01 01 05 00 00 00

Keys are read from KEYDIR/NAME.key and KEYDIR/OTHER.pub as quillmoor-keygen writes them.
Prints "RECV <sender> <hex>" and exits 0 on success, 1 when nothing came in time.
"""
import sys
import time

import zmq
import zmq.utils.z85

LIMIT_S = 15


def read_key(path):
    with open(path, "rb") as f:
        lines = [l.strip() for l in f.read().splitlines()]
    keys = [l for l in lines if l and not l.startswith(b"#")]
    assert len(keys) == 1 and len(keys[0]) == 40, path
    return keys[0]


def client(ctx, endpoint, name, keydir, server):
    sock = ctx.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.ROUTING_ID, name.encode())
    secret = read_key(f"{keydir}/{name}.key")
    sock.curve_secretkey = secret
    sock.curve_publickey = zmq.curve_public(secret)
    sock.curve_serverkey = read_key(f"{keydir}/{server}.pub")
    sock.connect(endpoint)
    end = time.monotonic() + LIMIT_S
    while time.monotonic() < end:
        sock.send(bytes([1, 1, 1]))
        if sock.poll(100):
            reply = sock.recv()
            if len(reply) == 6:
                print("RECV", server, reply.hex(), flush=True)
                return 0
    return 1


def server(ctx, endpoint, name, keydir, client_name):
    # The ZAP handler: only CLIENT's key, bound to its name.
    zap = ctx.socket(zmq.REP)
    zap.bind("inproc://zeromq.zap.01")
    allowed = zmq.utils.z85.decode(read_key(f"{keydir}/{client_name}.pub"))
    sock = ctx.socket(zmq.ROUTER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.curve_server = True
    sock.curve_secretkey = read_key(f"{keydir}/{name}.key")
    sock.setsockopt(zmq.ZAP_DOMAIN, name.encode())
    sock.bind(endpoint)
    poller = zmq.Poller()
    poller.register(zap, zmq.POLLIN)
    poller.register(sock, zmq.POLLIN)
    end = time.monotonic() + LIMIT_S
    while time.monotonic() < end:
        for s, _ in poller.poll(100):
            if s is zap:
                req = zap.recv_multipart()
                ok = req[5] == b"CURVE" and req[6] == allowed
                zap.send_multipart([b"1.0", req[1], b"200" if ok else b"400", b"",
                                    client_name.encode() if ok else b"", b""])
                continue
            frames = sock.recv_multipart(copy=False)
            # The routing id is only the ROUTER's handle; the key says who it is.
            routing_id = frames[0].bytes
            payload = frames[1].bytes if len(frames) == 2 else b""
            if not payload:
                continue  # the hello that a connecting node sends first
            sender = frames[1].get("User-Id")
            assert sender == client_name, sender
            print("RECV", sender, payload.hex(), flush=True)
            sock.send_multipart([routing_id, bytes([1, 1, 5, 0, 0, 0])])
            time.sleep(0.5)  # let the answer leave before the socket closes
            return 0
    return 1


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("client", "server"):
        print(__doc__, file=sys.stderr)
        return 2
    ctx = zmq.Context()
    try:
        role = client if sys.argv[1] == "client" else server
        return role(ctx, *sys.argv[2:])
    finally:
        ctx.destroy(linger=0)


if __name__ == "__main__":
    sys.exit(main())
