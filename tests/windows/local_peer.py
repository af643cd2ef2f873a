#!/usr/bin/env python3
"""The program's local connection, as a running wallpaper speaks it, for the Windows
end-to-end scripts (imported by frame_ping.py and desktop_media.py). Frames: a 4-byte
little-endian signed length, then that many bytes of UTF-8 JSON.

  local_peer.py get_wallpaper [port]   prints the running wallpaper ("running_wallpaper")
"""
import json
import socket
import struct
import sys
import time

MAX_FRAME = 1 << 20


def connect(port, deadline):
    """A connection to 127.0.0.1:<port>, retried until `deadline` (time.monotonic()); None then."""
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            sock.settimeout(max(1.0, deadline - time.monotonic()))
            return sock
        except OSError:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.25)


def read_frame(sock):
    """The next frame's text; raises ConnectionError when the program closes."""
    def exactly(count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    (length,) = struct.unpack("<i", exactly(4))
    if not 0 <= length <= MAX_FRAME:
        raise ValueError("frame of %d bytes" % length)
    return exactly(length).decode("utf-8")


def send(sock, message):
    payload = json.dumps(message).encode()
    sock.sendall(struct.pack("<i", len(payload)) + payload)


def request(port, message, answer_type, seconds):
    """Sends `message` after the greeting; the first answer of `answer_type`, or None."""
    sock = connect(port, time.monotonic() + seconds)
    if sock is None:
        return None
    try:
        with sock:
            read_frame(sock)  # the greeting
            send(sock, message)
            while True:
                answer = json.loads(read_frame(sock))
                if answer.get("type") == answer_type:
                    return answer
    except (OSError, ConnectionError, ValueError):
        return None


if __name__ == "__main__":
    if sys.argv[1:2] == ["get_wallpaper"]:
        port = int(sys.argv[2]) if len(sys.argv) > 2 else 38183
        answer = request(port, {"type": "get_wallpaper"}, "running_wallpaper", 10)
        if answer is None:
            sys.exit(1)
        sys.stdout.write(answer.get("value", ""))
        sys.exit(0)
    print(__doc__, file=sys.stderr)
    sys.exit(2)
