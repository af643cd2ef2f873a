#!/usr/bin/env python3
"""Runs the installed program once, end to end, as a user would meet it (scripts/package-check
runs this inside a private network namespace, since the program listens on the fixed port
38183): its own Xvfb, a temporary home, a first run that shows the installed live sample.

Checks that the program starts, serves 127.0.0.1:38183 (a ping is answered), finds its
installed samples by itself, starts the installed lw-runner beside it, shows the sample (a
pixel of the screen has the sample's colour), writes its autostart entry naming the
installed program, plays the installed video sample (the media module is found and loaded,
the kept file written), and ends in order on SIGTERM with exit code 0, taking its runner with
it and removing the kept file.
Every wait has a deadline.
"""

import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib

from local_client import PORT, answers_ping, request, start_xvfb
# The live sample "System Meters": its default background, 0xFF1E1A18 as the runner reads it.
SAMPLE = os.path.join("meters", "1.0.0", "game", "meters.win")
BACKGROUND = (0x1E, 0x1A, 0x18)


def fail(message, program_log=None):
    print("package-check: FAILED: " + message, file=sys.stderr)
    if program_log and os.path.exists(program_log):
        with open(program_log, "rb") as log:
            tail = log.read()[-6000:].decode("utf-8", "replace")
        print("package-check: the program's log ends:\n" + tail, file=sys.stderr)
    sys.exit(1)


def maps_file(pid, name):
    try:
        with open("/proc/%d/maps" % pid) as maps:
            return any(line.rstrip().endswith("/" + name) for line in maps)
    except OSError:
        return False


def png_pixel(path, x, y):
    """The (r, g, b) of one pixel of an 8-bit, non-interlaced PNG: only the rows down to `y`
    are unfiltered."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("the screenshot is no PNG")
    pos, idat, header = 8, b"", None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    if depth != 8 or interlace != 0 or not (0 <= x < width and 0 <= y < height):
        fail("unexpected screenshot format %r" % (header,))
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    for row in range(y + 1):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                corner = previous[i - channels] if i >= channels else 0
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + predictor) & 0xFF
        previous = line
    pixel = previous[x * channels:(x + 1) * channels]
    return tuple(pixel[:3]) if channels >= 3 else (pixel[0],) * 3


def children_of(pid):
    result = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                result.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return result


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def main():
    program, screenshot_tool, folder = sys.argv[1:4]
    program = os.path.realpath(program)
    share = os.path.normpath(os.path.join(os.path.dirname(program), "..", "share", "quor-live-wallpaper"))
    samples = os.path.join(share, "packages")
    sample = os.path.join(samples, SAMPLE)
    if not os.path.isfile(sample):
        fail("the installed sample %s is missing" % sample)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    home = os.path.join(folder, "home")
    config = os.path.join(home, ".config")
    data_folder = os.path.join(config, "Tarvane Software", "Quor Live Wallpaper")
    runtime = os.path.join(folder, "runtime")
    os.makedirs(data_folder)
    os.makedirs(runtime, mode=0o700)
    # A first run (no "startedBefore"): the program writes its autostart entry. The live sample
    # is the wallpaper to restore, which it does only when its library holds it: the program
    # must find its installed samples by itself ("wallpaperPath" is not set).
    with open(os.path.join(data_folder, "settings.json"), "w") as settings:
        json.dump({"runningWallpaper": sample}, settings)

    started = start_xvfb(folder, "800x600x24")
    if started is None:
        fail("Xvfb did not start")
    xvfb, display = started
    env = {"HOME": home, "XDG_CONFIG_HOME": config, "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_RUNTIME_DIR": runtime,
           "DISPLAY": display, "PATH": "/usr/bin:/bin", "QUOR_DEBUG_OUTPUT": "1"}
    log_path = os.path.join(folder, "program.log")
    started = time.monotonic()
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([program], env=env, cwd=home, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 40
        while not answers_ping(max(0.5, deadline - time.monotonic())):
            if proc.poll() is not None:
                fail("the program ended with %s before it served" % proc.returncode, log_path)
            if time.monotonic() > deadline:
                fail("the program did not answer a ping on 127.0.0.1:%d within 40 s" % PORT, log_path)
            time.sleep(0.2)
        print("package-check: serving on 127.0.0.1:%d after %.1f s (ping answered)" % (PORT, time.monotonic() - started))

        png = os.path.join(folder, "desktop.png")
        shot = subprocess.run([screenshot_tool, "--wait-for-wallpaper", "40", png], env={"DISPLAY": display},
                              timeout=90)
        if shot.returncode != 0:
            fail("the live sample was not drawn (quor-screenshot exit %d; %s)" % (shot.returncode, png), log_path)
        pixel = png_pixel(png, 800 - 4, 4)
        if not any(all(abs(a - b) <= 4 for a, b in zip(pixel, want)) for want in (BACKGROUND, BACKGROUND[::-1])):
            fail("the screen's corner is #%02x%02x%02x, not the sample's background (%s)" % (pixel + (png,)), log_path)
        print("package-check: the live sample shows (corner pixel #%02x%02x%02x)" % pixel)

        runner = os.path.join(os.path.dirname(program), "lw-runner")
        runners = [pid for pid in children_of(proc.pid) if exe_of(pid) == runner]
        if not runners:
            fail("no child of the program runs %s" % runner, log_path)

        entry = os.path.join(config, "autostart", "QuorBackdrop.desktop")
        with open(entry) as file:
            lines = file.read().splitlines()
        if 'Exec="%s"' % program not in lines:
            fail("the autostart entry does not start %s: %r" % (program, lines))
        print("package-check: lw-runner %s runs; the autostart entry starts %s" % (runner, program))

        # The video sample: the media module is found where it was installed, loaded on first
        # use, and its first pass writes the kept file.
        video = os.path.join(samples, "tide", "1.0.0", "tide.avi")
        answer = request({"type": "set_wallpaper", "value": video}, "running_wallpaper", 20)
        if not answer or answer.get("value") != video:
            fail("the video sample was not set: %r" % (answer,), log_path)
        kept = os.path.join(data_folder, "Temp videos")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            files = [f for f in os.listdir(kept) if os.path.getsize(os.path.join(kept, f)) > 0] \
                if os.path.isdir(kept) else []
            if maps_file(proc.pid, "quor-media.so") and files:
                break
            time.sleep(0.2)
        else:
            fail("the video sample is not played: media module mapped %s, kept files %r"
                 % (maps_file(proc.pid, "quor-media.so"), os.listdir(kept) if os.path.isdir(kept) else None),
                 log_path)
        print("package-check: the video sample plays (media module loaded, kept file %s)" % files[0])

        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(20)
        except subprocess.TimeoutExpired:
            fail("the program did not end within 20 s of SIGTERM", log_path)
        if code != 0:
            fail("the program ended with %d on SIGTERM" % code, log_path)
        deadline = time.monotonic() + 5
        while any(exe_of(pid) == runner for pid in runners) and time.monotonic() < deadline:
            time.sleep(0.1)
        if any(exe_of(pid) == runner for pid in runners):
            fail("the runner outlived the program", log_path)
        if os.path.isdir(kept) and os.listdir(kept):
            fail("the kept video outlived the program: %r" % os.listdir(kept), log_path)
        print("package-check: ended in order on SIGTERM (exit 0), its runner with it, the kept video removed")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        xvfb.terminate()
        try:
            xvfb.wait(10)
        except subprocess.TimeoutExpired:
            xvfb.kill()


if __name__ == "__main__":
    main()
