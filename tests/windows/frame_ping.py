#!/usr/bin/env python3
"""A wallpaper's side of the local connection, from Linux: connects to 127.0.0.1:<port>
(retrying until <seconds> have passed), reads the greeting, sends "ping" and expects "pong".
Frames: a 4-byte little-endian signed length, then that many bytes of UTF-8 JSON.
Exit code 0 on "pong"; the frames read are printed."""
import socket
import struct
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
deadline = time.monotonic() + seconds


def read_frame(sock):
    def exactly(count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    (length,) = struct.unpack("<i", exactly(4))
    return exactly(length).decode("utf-8")


while True:
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=2)
        break
    except OSError:
        if time.monotonic() > deadline:
            print("frame_ping: nothing listens on port", port)
            sys.exit(1)
        time.sleep(0.25)

sock.settimeout(max(1.0, deadline - time.monotonic()))
try:
    print("greeting:", read_frame(sock))
    payload = b'{"type": "ping"}'
    sock.sendall(struct.pack("<i", len(payload)) + payload)
    answer = read_frame(sock)
    print("answer:", answer)
    sys.exit(0 if '"pong"' in answer else 1)
except (OSError, ConnectionError) as error:
    print("frame_ping: no answer:", error)
    sys.exit(1)
