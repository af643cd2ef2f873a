#!/usr/bin/env python3
"""Hostile-input attacks against the real program (scripts/soak runs this inside a private
network namespace, since the program listens on the fixed port 38183).

Each attack starts the program with a private home on its own Xvfb, attacks it, and asserts
the outcome: the program is alive, answers a ping, serves a normal client, and has lost
nothing of its settings. Every wait has a deadline; the whole run is bounded in time.
Prints one line per attack and a closing "soak: N passed, N failed" line.
"""

import argparse
import json
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import local_client
from local_client import PORT, Client, answers_ping, connect_and_greet, frame
DATA_FOLDER = os.path.join("config", "Tarvane Software", "Quor Live Wallpaper")


# ---- pictures and libraries --------------------------------------------------------------

def png_bytes(width, height, pixels=True):
    """A PNG of one colour; with pixels=False only the signature and a header that claims the size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    body = b""
    if pixels:
        rows = b"".join(b"\0" + b"\x30\x60\x90" * width for _ in range(height))
        body = chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
    else:
        body = chunk(b"IDAT", zlib.compress(b"\0" * 64))  # far too little for the size claimed
    return b"\x89PNG\r\n\x1a\n" + header + body


def image_manifest(name, resource_name):
    layer = {"groups": [{"layers": [{"type": "image", "resource": resource_name}]}]}
    return json.dumps({"version": "1.0.0", "mod": {"payload": {"wallpaper": [
        {"id": "soak-" + name, "name": name, "dark": layer}]}}})


def add_image_package(library, key, resource_name="picture.png", picture=None):
    folder = os.path.join(library, key, "1.0.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "manifest.json"), "w") as out:
        out.write(image_manifest(key, resource_name))
    if picture is not None:
        with open(os.path.join(folder, resource_name), "wb") as out:
            out.write(picture)
    return os.path.join(folder, resource_name)


# ---- the program ---------------------------------------------------------------------

class Program:
    def __init__(self, binary, home, display, nofile=None):
        self.home = home
        self.log_path = os.path.join(home, "program-%d.log" % int(time.monotonic() * 1000))
        env = {
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_RUNTIME_DIR": home,
            "DISPLAY": display,
            "PATH": "/usr/bin:/bin",
            "QUOR_DEBUG_OUTPUT": "1",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
            if name in os.environ:
                env[name] = os.environ[name]

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, preexec_fn=limit, cwd=home)

    def alive(self):
        return self.proc.poll() is None

    def wait_listening(self, timeout=40.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.alive():
            client = connect_and_greet(2.0)
            if client is not None:
                client.close()
                return True
            time.sleep(0.2)
        return False

    def cpu_seconds(self):
        try:
            with open("/proc/%d/stat" % self.proc.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return 0.0

    def rss_mib(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) // 1024
        except OSError:
            pass
        return 0

    def kill9(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def stop(self):
        """Ends it in order; the exit code (or None when it had to be killed)."""
        if not self.alive():
            return self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            return None

    def log(self):
        try:
            with open(self.log_path, "rb") as log:
                return log.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def sanitizer_reports(self):
        return [line for line in self.log().splitlines()
                if "ERROR: AddressSanitizer" in line or "runtime error:" in line
                or "ERROR: LeakSanitizer" in line or "WARNING: ThreadSanitizer" in line]


def make_home(root, name, settings):
    home = os.path.join(root, name)
    data = os.path.join(home, DATA_FOLDER)
    os.makedirs(data, exist_ok=True)
    os.makedirs(os.path.join(home, "data"), exist_ok=True)
    os.chmod(home, 0o700)  # it is also the runtime folder, which must be private
    with open(os.path.join(data, "settings.json"), "w") as out:
        json.dump(settings, out)
    return home


def read_settings(home):
    """The settings document, or the reason it cannot be read."""
    path = os.path.join(home, DATA_FOLDER, "settings.json")
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8")), None
    except FileNotFoundError:
        return None, "settings.json is missing"
    except (ValueError, UnicodeDecodeError) as error:
        return None, "settings.json does not parse: %s" % error


def stale_temporary_files(home):
    folder = os.path.join(home, DATA_FOLDER)
    return sorted(name for name in os.listdir(folder) if name.startswith(".settings.json."))


# ---- the attacks -----------------------------------------------------------------------

class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


class Soak:
    def __init__(self, binary, display, root):
        self.binary = binary
        self.display = display
        self.root = root
        self.programs = []

    def start(self, home, nofile=None):
        program = Program(self.binary, home, self.display, nofile)
        self.programs.append(program)
        expect(program.wait_listening(), "the program did not start serving (log: %s)" % program.log_path)
        return program

    def healthy(self, program, what):
        expect(program.alive(), "%s: the program died (exit %s; log: %s)" % (what, program.proc.returncode, program.log_path))
        expect(answers_ping(), "%s: a new client got no \"connected\" and pong" % what)

    def settings_kept(self, home, user_id, what):
        settings, error = read_settings(home)
        expect(error is None, "%s: %s" % (what, error))
        expect(isinstance(settings, dict), "%s: settings.json is not an object" % what)
        expect(settings.get("userId") == user_id and settings.get("startedBefore") is True,
               "%s: settings lost (now %s)" % (what, json.dumps(settings)[:200]))

    def base_settings(self, library=None):
        settings = {"startedBefore": True, "version": 1, "userId": "soak-user"}
        if library:
            settings["wallpaperPath"] = library
        return settings

    # One frame of ~116 KB holding ~58,000 nested arrays, bare and as a configuration.
    def nested_frame(self):
        home = make_home(self.root, "nested", self.base_settings())
        program = self.start(home)
        for payload in ("[" * 58000 + "]" * 58000,
                        '{"type":"config","value":' + "[" * 58000 + "]" * 58000 + "}",
                        '{"type":"config_definition","value":' + '{"a":' * 29000 + "1" + "}" * 29000 + "}"):
            client = Client()
            client.read_frame()
            client.send(payload)
            time.sleep(1.0)
            client.close()
            self.healthy(program, "after a frame of %d bytes nested %d deep" % (len(payload), payload.count("[") + payload.count("{")))
        self.settings_kept(home, "soak-user", "after the nested frames")
        return program

    # 200 clients that send two bytes of a length prefix and stall.
    def stalled_prefixes(self):
        home = make_home(self.root, "stalled", self.base_settings())
        program = self.start(home)
        stalled = []
        try:
            for _ in range(200):
                client = Client()
                client.send_raw(b"\x10\x00")
                stalled.append(client)
            # The server may hold a bounded number of connections and drop a frame that does
            # not complete in time: a normal client must be served once those run out, with
            # the stalled clients still connected.
            started = time.monotonic()
            served = False
            while not served and time.monotonic() - started < 45.0:
                expect(program.alive(), "with 200 stalled length prefixes the program died (log: %s)" % program.log_path)
                served = answers_ping(2.0)
                if not served:
                    time.sleep(1.0)
            waited = time.monotonic() - started
            expect(served, "with 200 stalled length prefixes a normal client was not served within 45 s")
        finally:
            for client in stalled:
                client.close()
        self.healthy(program, "after the stalled clients left")
        return program, "a normal client was served after %.0f s" % waited

    # 50 subscribers to "cpu" and "audio" that never read, beside a normal client.
    def deaf_subscribers(self):
        home = make_home(self.root, "deaf", self.base_settings())
        program = self.start(home)
        deaf = []
        try:
            for index in range(50):
                client = Client(rcvbuf=4096)
                client.send({"type": "subscriptions",
                             "value": {"subscriber": "deaf-%d" % index, "subscriptions": ["cpu", "audio"]}})
                deaf.append(client)
            time.sleep(8.0)  # long enough for every deaf client's buffers to fill
            normal = connect_and_greet()
            expect(normal is not None, "with 50 deaf subscribers a normal client got no \"connected\"")
            normal.send({"type": "subscriptions", "value": {"subscriber": "normal", "subscriptions": ["cpu"]}})
            expect(normal.read_type("subscription_data", 10.0) is not None,
                   "with 50 deaf subscribers a normal subscriber got no \"subscription_data\" within 10 s")
            normal.send({"type": "get_wallpaper"})
            expect(normal.read_type("running_wallpaper", 5.0) is not None,
                   "with 50 deaf subscribers get_wallpaper got no reply within 5 s")
            time.sleep(3.0)
            expect(normal.read_type("subscription_data", 5.0) is not None,
                   "the normal subscriber's data stopped")
            normal.close()
            self.healthy(program, "with 50 deaf subscribers")
        finally:
            for client in deaf:
                client.close()
        self.healthy(program, "after the deaf subscribers left")
        return program

    # 1,100 connections held against a descriptor limit of 1,024.
    def descriptor_limit(self):
        # This side needs more than the program may have.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 4096 if hard == resource.RLIM_INFINITY else min(4096, hard)
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        home = make_home(self.root, "descriptors", self.base_settings())
        program = self.start(home, nofile=1024)
        held = []
        notes = []
        try:
            for _ in range(1100):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.settimeout(5.0)
                try:
                    sock.connect(("127.0.0.1", PORT))
                except OSError:
                    sock.close()
                    continue
                held.append(sock)
            expect(len(held) >= 1024, "only %d of 1,100 connections could be made" % len(held))
            before = program.cpu_seconds()
            time.sleep(4.0)
            busy = (program.cpu_seconds() - before) / 4.0
            expect(program.alive(), "with %d connections held the program died (log: %s)" % (len(held), program.log_path))
            expect(busy < 0.8, "with %d connections held the program spins (%.0f%% of a core)" % (len(held), busy * 100))
            notes.append("while held a new client %s" % ("got \"connected\"" if connect_and_greet(3.0) else "was not served"))
        finally:
            for sock in held:
                sock.close()
        time.sleep(2.0)
        deadline = time.monotonic() + 15.0
        while time.monotonic() < deadline and not answers_ping(3.0):
            time.sleep(0.5)
        self.healthy(program, "after 1,100 connections held against 1,024 descriptors")
        return program, "; ".join(notes)

    # A configuration of 70 KB, larger than a frame we send may be.
    def oversized_config(self):
        library = os.path.join(self.root, "library-oversized")
        picture = add_image_package(library, "plain", picture=png_bytes(16, 16))
        home = make_home(self.root, "oversized", self.base_settings(library))
        program = self.start(home)
        client = connect_and_greet()
        expect(client is not None, "no \"connected\"")
        client.send({"type": "set_wallpaper", "value": picture})
        reply = client.read_type("running_wallpaper", 10.0)
        expect(reply is not None and reply.get("value") == picture, "set_wallpaper was not applied: %s" % reply)
        client.send({"type": "config", "value": {"blob": "x" * 70000, "speed": 3}})
        time.sleep(1.0)
        client.close()
        for _ in range(3):
            self.healthy(program, "after a 70 KB config")
        self.settings_kept(home, "soak-user", "after a 70 KB config")
        program.stop()
        program = self.start(home)  # the wallpaper and its 70 KB values come back at start
        for _ in range(3):
            self.healthy(program, "after a restart with a 70 KB config stored")
        return program

    # kill -9 while the settings are being saved over and over.
    def killed_while_saving(self):
        library = os.path.join(self.root, "library-saves")
        picture = add_image_package(library, "plain", picture=png_bytes(16, 16))
        home = make_home(self.root, "saves", self.base_settings(library))
        rng = random.Random(38183)
        leftovers = 0
        program = None
        for round_ in range(8):
            program = self.start(home)
            expect(not stale_temporary_files(home),
                   "round %d: temporary files left after a start: %s" % (round_, stale_temporary_files(home)))
            client = connect_and_greet()
            expect(client is not None, "round %d: no \"connected\"" % round_)
            client.send({"type": "set_wallpaper", "value": picture})
            client.read_type("running_wallpaper", 10.0)
            stop_at = time.monotonic() + rng.uniform(0.2, 1.2)
            count = 0
            try:
                while time.monotonic() < stop_at:
                    client.send({"type": "config", "value": {"round": round_, "count": count, "pad": "p" * 20000}})
                    count += 1
            except OSError:
                pass
            program.kill9()
            client.close()
            leftovers += len(stale_temporary_files(home))
            self.settings_kept(home, "soak-user", "round %d: after kill -9 during %d saves" % (round_, count))
        program = self.start(home)
        expect(not stale_temporary_files(home), "temporary files left after the last start: %s" % stale_temporary_files(home))
        self.healthy(program, "after 8 kills during saves")
        return program, "%d temporary files found right after the kills, none after the next start" % leftovers

    # A library built to hurt: a manifest linked to itself, a FIFO as a manifest, a picture
    # linked to /etc/passwd, a PNG claiming 100,000 × 100,000 pixels.
    def hostile_library(self):
        library = os.path.join(self.root, "library-hostile")
        good = add_image_package(library, "good", picture=png_bytes(16, 16))
        loop = os.path.join(library, "loop", "1.0.0")
        os.makedirs(loop)
        os.symlink("manifest.json", os.path.join(loop, "manifest.json"))
        fifo = os.path.join(library, "fifo", "1.0.0")
        os.makedirs(fifo)
        os.mkfifo(os.path.join(fifo, "manifest.json"))
        passwd = add_image_package(library, "passwd", "picture.png")
        os.symlink("/etc/passwd", passwd)
        huge = add_image_package(library, "huge", "huge.png", png_bytes(100000, 100000, pixels=False))
        folder = os.path.join(library, "folder", "1.0.0", "manifest.json")
        os.makedirs(folder)

        home = make_home(self.root, "hostile", self.base_settings(library))
        program = self.start(home)
        client = connect_and_greet()
        expect(client is not None, "no \"connected\"")
        for path, what in ((good, "an ordinary picture"), (passwd, "a picture linked to /etc/passwd"),
                           (huge, "a PNG claiming 100,000 x 100,000 pixels"), (good, "an ordinary picture again")):
            client.send({"type": "set_wallpaper", "value": path})
            reply = client.read_type("running_wallpaper", 10.0)
            expect(reply is not None, "set_wallpaper of %s got no reply within 10 s (a scan blocked?)" % what)
            time.sleep(1.0)
            self.healthy(program, "after set_wallpaper of %s" % what)
            expect(program.rss_mib() < 2048, "after %s the program holds %d MiB" % (what, program.rss_mib()))
        client.close()
        self.settings_kept(home, "soak-user", "after the hostile library")
        program.stop()
        settings, _ = read_settings(home)
        settings["runningWallpaper"] = huge
        with open(os.path.join(home, DATA_FOLDER, "settings.json"), "w") as out:
            json.dump(settings, out)
        program = self.start(home)  # restores the huge picture at start
        time.sleep(2.0)
        self.healthy(program, "after a start with the huge PNG as the wallpaper")
        return program

    # 40 clients greeted at once; then one asks for "running_wallpaper", which goes to all.
    def greeted_then_broadcast(self):
        home = make_home(self.root, "greeted", self.base_settings())
        program = self.start(home)
        for round_ in range(3):
            clients = [Client() for _ in range(40)]
            try:
                greeted = sum(1 for client in clients if client.read_frame(10.0) is not None)
                expect(greeted == 40, "round %d: %d of 40 clients got \"connected\"" % (round_, greeted))
                clients[0].send({"type": "get_wallpaper"})
                missed = sum(1 for client in clients if client.read_type("running_wallpaper", 10.0) is None)
                expect(missed == 0, "round %d: %d of 40 greeted clients missed the broadcast" % (round_, missed))
            finally:
                for client in clients:
                    client.close()
        self.healthy(program, "after the greeted clients")
        return program

    # Frames of 16 MiB - 1 bytes: 20 clients at once for 12 rounds, then 100 at once. What
    # unfinished frames hold is bounded, and what they held goes back when they are done.
    def large_frames(self):
        home = make_home(self.root, "large", self.base_settings())
        program = self.start(home)
        body = b"x" * (16 * 1024 * 1024 - 1 - len('{"type":"config","value":""}'))
        payload = b'{"type":"config","value":"' + body + b'"}'

        def send_all(count):
            """`count` clients each send one such frame at once; the program's peak RSS meanwhile."""
            def one():
                try:
                    client = Client(timeout=30.0)
                    client.read_frame(10.0)
                    client.sock.settimeout(30.0)
                    client.send_raw(struct.pack("<i", len(payload)) + payload)
                    client.sock.settimeout(5.0)
                    client.send({"type": "ping"})
                    client.read_type("pong", 30.0)
                    client.close()
                except OSError:
                    pass  # closed over the budget
            threads = [threading.Thread(target=one) for _ in range(count)]
            for thread in threads:
                thread.start()
            peak = program.rss_mib()
            deadline = time.monotonic() + 120.0
            while any(thread.is_alive() for thread in threads) and time.monotonic() < deadline:
                peak = max(peak, program.rss_mib())
                time.sleep(0.05)
            expect(not any(thread.is_alive() for thread in threads), "%d clients with large frames still sending after 120 s" % count)
            return peak

        def idle_rss():
            time.sleep(2.0)
            return program.rss_mib()

        start = idle_rss()
        idle = []
        for _ in range(12):
            send_all(20)
            idle.append(idle_rss())
            expect(program.alive(), "the program died under 20 frames of 16 MiB (log: %s)" % program.log_path)
        peak = send_all(100)
        after = idle_rss()
        self.healthy(program, "after frames of 16 MiB")
        # Unbounded, idle memory grew by hundreds of MiB a round. What is left now is the
        # allocator's own keeping (arenas of the reading threads): within three budgets.
        expect(idle[-1] <= start + 192, "idle memory climbs round by round: %s MiB (%d at start)" % (idle, start))
        # The budget (64 MiB) and what the admitted frames cost while they are handled (the
        # frame, its parsed text and copies), with room for the allocator.
        expect(peak - start <= 512, "100 clients with frames of 16 MiB took the program from %d to %d MiB" % (start, peak))
        expect(after <= start + 192, "after 100 clients at once %d MiB stay held (%d at start)" % (after, start))
        return program, "idle %d MiB at start, %s MiB after each round of 20, peak %d and %d after 100" % (
            start, idle, peak, after)

    # 200 connections of our own user that never send a byte, held open.
    def silent_connections(self):
        home = make_home(self.root, "silent", self.base_settings())
        program = self.start(home)
        silent = []
        try:
            for _ in range(200):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.settimeout(5.0)
                sock.connect(("127.0.0.1", PORT))
                silent.append(sock)
            time.sleep(2.0)
            for attempt in range(3):
                expect(answers_ping(5.0), "with 200 silent connections held a ping got no answer (attempt %d)" % attempt)
            runner = connect_and_greet()
            expect(runner is not None, "with 200 silent connections a runner got no \"connected\"")
            runner.send({"type": "get_wallpaper"})
            expect(runner.read_type("running_wallpaper", 5.0) is not None,
                   "with 200 silent connections get_wallpaper got no reply")
            runner.close()
        finally:
            for sock in silent:
                sock.close()
        self.healthy(program, "after the silent connections left")
        return program

    # Another program holds the port when we start, and lets go of it later.
    def port_squatting(self):
        home = make_home(self.root, "squatted", self.base_settings())
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", PORT))
        squatter.listen(8)
        program = Program(self.binary, home, self.display)
        self.programs.append(program)
        try:
            deadline = time.monotonic() + 40.0
            while time.monotonic() < deadline and program.alive() and "bind failed with error: 98" not in program.log():
                time.sleep(0.2)
            expect("bind failed with error: 98" in program.log(), "no bind failure logged (log: %s)" % program.log_path)
            time.sleep(5.0)  # several tries while the port is still taken
            expect(program.alive(), "the program died while the port was taken (log: %s)" % program.log_path)
        finally:
            squatter.close()
        expect(program.wait_listening(45.0), "the program did not listen after the port was freed (log: %s)" % program.log_path)
        log = program.log()
        expect(log.count("bind failed with error: 98") == 1, "the bind failure was logged %d times" % log.count("bind failed with error: 98"))
        expect(log.count("Port 38183 is taken by another program") == 1, "the taken port was not reported once")
        self.healthy(program, "after the port was freed")
        return program


ATTACKS = ["nested_frame", "stalled_prefixes", "deaf_subscribers", "descriptor_limit",
           "oversized_config", "killed_while_saving", "hostile_library", "greeted_then_broadcast",
           "large_frames", "silent_connections", "port_squatting"]


def start_xvfb(folder):
    started = local_client.start_xvfb(folder)
    if started is None:
        raise SystemExit("soak: Xvfb did not start")
    return started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("attacks", nargs="*", default=ATTACKS)
    parser.add_argument("--keep", action="store_true", help="keep the homes and logs")
    args = parser.parse_args()
    unknown = [a for a in args.attacks if a not in ATTACKS]
    if unknown:
        raise SystemExit("soak: unknown attacks %s (known: %s)" % (unknown, ", ".join(ATTACKS)))

    root = tempfile.mkdtemp(prefix="quor-soak.")
    xvfb, display = start_xvfb(root)
    soak = Soak(os.path.abspath(args.program), display, root)
    passed, failed = 0, []
    try:
        for name in args.attacks:
            started = time.monotonic()
            note = ""
            try:
                result = getattr(soak, name)()
                program, note = result if isinstance(result, tuple) else (result, "")
                code = program.stop()
                expect(code == 0, "the program did not end in order after the attack (exit %s; log: %s)"
                       % (code, program.log_path))
                ok, detail = True, ""
            except Failed as failure:
                ok, detail = False, str(failure)
            except OSError as error:
                ok, detail = False, "client error: %s" % error
            for program in soak.programs:
                program.stop()
                reports = program.sanitizer_reports()
                if reports:
                    ok = False
                    detail = (detail + "; " if detail else "") + "sanitizer: %s (log: %s)" % (reports[0], program.log_path)
            soak.programs = []
            took = time.monotonic() - started
            if ok:
                passed += 1
                print("soak: %-20s ok   (%.0f s)%s" % (name, took, ("  " + note) if note else ""), flush=True)
            else:
                failed.append(name)
                print("soak: %-20s FAIL (%.0f s)  %s" % (name, took, detail), flush=True)
    finally:
        xvfb.terminate()
        xvfb.wait(10)
        if failed or args.keep:
            print("soak: homes and program logs kept in %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    print("soak: %d passed, %d failed" % (passed, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
