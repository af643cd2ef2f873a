"""The program's local connection and a private X server, for the scripts that run the real
program (soak.py, package_check.py). Frames: a 4-byte little-endian signed length, then that
many bytes of UTF-8 JSON. Every wait has a deadline."""

import json
import os
import socket
import struct
import subprocess
import time

PORT = 38183


# ---- frames and clients ----------------------------------------------------------------

def frame(payload):
    if isinstance(payload, (dict, list)):
        payload = json.dumps(payload)
    if isinstance(payload, str):
        payload = payload.encode()
    return struct.pack("<i", len(payload)) + payload


class Client:
    """A wallpaper's side of the connection."""

    def __init__(self, timeout=5.0, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", PORT))
        self.buffer = b""
        self.closed = False

    def send(self, payload):
        self.sock.settimeout(10.0)
        self.sock.sendall(frame(payload))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, size, deadline):
        while len(self.buffer) < size:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, BlockingIOError):
                return False
            except OSError:
                self.closed = True
                return False
            if not chunk:
                self.closed = True
                return False
            self.buffer += chunk
        return True

    def read_frame(self, timeout=5.0):
        """The next frame's text, or None on time-out or a closed connection."""
        deadline = time.monotonic() + timeout
        if not self._fill(4, deadline):
            return None
        (length,) = struct.unpack("<i", self.buffer[:4])
        if length < 0 or not self._fill(4 + length, deadline):
            return None
        payload, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
        return payload.split(b"\0", 1)[0].decode("utf-8", "replace")

    def read_type(self, wanted, timeout=5.0):
        """The next message of type `wanted` (others are skipped), parsed; None on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            text = self.read_frame(left)
            if text is None:
                return None
            try:
                message = json.loads(text)
            except ValueError:
                continue
            if isinstance(message, dict) and message.get("type") == wanted:
                return message

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def connect_and_greet(timeout=5.0):
    """A new client that got "connected" as its first frame; None when it did not."""
    try:
        client = Client(timeout=timeout)
    except OSError:
        return None
    text = client.read_frame(timeout)
    try:
        ok = text is not None and json.loads(text).get("type") == "connected"
    except ValueError:
        ok = False
    if not ok:
        client.close()
        return None
    return client


def answers_ping(timeout=5.0):
    client = connect_and_greet(timeout)
    if client is None:
        return False
    try:
        client.send({"type": "ping"})
        return client.read_type("pong", timeout) is not None
    except OSError:
        return False
    finally:
        client.close()


def request(message, answer_type, timeout=5.0):
    """Sends `message` as a new client; its first answer of `answer_type`, or None."""
    client = connect_and_greet(timeout)
    if client is None:
        return None
    try:
        client.send(message)
        return client.read_type(answer_type, timeout)
    except OSError:
        return None
    finally:
        client.close()


def start_xvfb(folder, screen="1280x720x24"):
    """A private Xvfb (its log in `folder`) and its display name; None when it did not start."""
    read_end, write_end = os.pipe()
    log = open(os.path.join(folder, "xvfb.log"), "wb")
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdout=log, stderr=log)
    os.close(write_end)
    deadline = time.monotonic() + 20
    number = b""
    while time.monotonic() < deadline and not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        xvfb.kill()
        return None
    return xvfb, ":" + number.decode().strip()
