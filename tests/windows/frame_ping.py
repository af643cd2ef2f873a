#!/usr/bin/env python3
"""A wallpaper's side of the local connection, from Linux: connects to 127.0.0.1:<port>
(retrying until <seconds> have passed), reads the greeting, sends "ping" and expects "pong".
Frames: a 4-byte little-endian signed length, then that many bytes of UTF-8 JSON.
Exit code 0 on "pong"; the frames read are printed.
With a third argument "subscribe", it then subscribes to every data type and waits for a
"subscription_data" frame of its own holding each type (null or [] where the system has
nothing; a crash or a missing type fails); the types with data are printed."""
import json
import sys
import time

from local_peer import connect, read_frame, send

port, seconds = int(sys.argv[1]), float(sys.argv[2])
deadline = time.monotonic() + seconds
sock = connect(port, deadline)
if sock is None:
    print("frame_ping: nothing listens on port", port)
    sys.exit(1)
try:
    print("greeting:", read_frame(sock))
    send(sock, {"type": "ping"})
    answer = read_frame(sock)
    print("answer:", answer)
    if '"pong"' not in answer:
        sys.exit(1)
    if len(sys.argv) > 3 and sys.argv[3] == "subscribe":
        types = ["cpu", "gpu", "battery", "ram", "disk", "network", "audio"]
        send(sock, {"type": "subscriptions", "value": {"subscriber": "e2e", "subscriptions": types}})
        while True:
            message = json.loads(read_frame(sock))
            value = message.get("value")
            if message.get("type") != "subscription_data" or not isinstance(value, dict):
                continue
            if value.get("subscriber") != "e2e" or not all(name in value for name in types):
                continue
            print("subscription_data:", json.dumps(value)[:2000])
            print("types with data:", " ".join(name for name in types if value[name] not in (None, [], {})))
            break
    sys.exit(0)
except (OSError, ConnectionError, ValueError) as error:
    print("frame_ping: no answer:", error)
    sys.exit(1)
