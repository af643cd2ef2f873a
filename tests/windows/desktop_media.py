#!/usr/bin/env python3
"""Pictures, videos and screen reads for tests/windows/e2e_desktop.sh, with Python's standard
library only (the build machine has no image tools):

  desktop_media.py picture <file.png>              a 320 x 256 picture of four coloured quarters
  desktop_media.py video <file.avi> <frames> <fps> a Motion-JPEG AVI of numbered frames
  desktop_media.py pixels <x,y>...                 the screen's colours there (hex), one a line
  desktop_media.py frame <y>                       the number of the video frame shown on row y,
                                                   or "none"
  desktop_media.py picture-shown [seconds]         exit code 0 once the picture covers the screen
                                                   below the fake shell's icon view (20 s at most)
  desktop_media.py pauses <y> <frames> <cover...>  the video on row y plays, pauses while the
                                                   command <cover...> shows a window over it,
                                                   and plays again once the window is gone
  desktop_media.py set <port> <path>               asks the program on 127.0.0.1:<port> to show the
                                                   wallpaper at <path> (a Windows path); exit code 0
                                                   once it reports that path as running

The screen is the X display in DISPLAY, read through libX11 (ctypes). A video frame shows its
number as vertical stripes: white, 14 bits (white = 1, most significant first), black.
"""
import ctypes
import ctypes.util
import subprocess
import struct
import sys
import time
import zlib

import local_peer

WIDTH, HEIGHT = 320, 256  # the 1280 x 1024 test screen's shape, so the cover rule only scales
QUARTERS = [(230, 40, 40), (40, 200, 60), (40, 70, 230), (240, 220, 40)]  # red, green, blue, yellow
BITS = 14
STRIPES = BITS + 2


def quarter_colour(x, y, width=WIDTH, height=HEIGHT):
    return QUARTERS[(1 if x >= width // 2 else 0) + (2 if y >= height // 2 else 0)]


def write_png(path):
    rows = bytearray()
    for y in range(HEIGHT):
        rows.append(0)
        for x in range(WIDTH):
            rows.extend(quarter_colour(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(rows))))
        out.write(chunk(b"IEND", b""))


# ---- a baseline JPEG of grey 8 x 8 blocks, each one level: only DC coefficients ----

def jpeg_of_blocks(levels, width, height):
    """levels[by][bx]: 0..255 for each 8 x 8 block. Quantisation 1, so DC = 8 * (level - 128).
    Our own Huffman tables: DC categories 0..11 as 4-bit codes, AC has only end-of-block.
    Three components (Y, Cb, Cr at 128), as the decoders of every system read them."""
    out = bytearray(b"\xff\xd8")
    out += b"\xff\xdb" + struct.pack(">HB", 67, 0) + bytes([1] * 64)
    out += b"\xff\xc0" + struct.pack(">HBHHB", 17, 8, height, width, 3) + bytes([1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0])
    dc_counts = [0, 0, 0, 12] + [0] * 12
    out += b"\xff\xc4" + struct.pack(">HB", 3 + 16 + 12, 0x00) + bytes(dc_counts) + bytes(range(12))
    ac_counts = [0, 1] + [0] * 14  # one 2-bit code, "00": end of block
    out += b"\xff\xc4" + struct.pack(">HB", 3 + 16 + 1, 0x10) + bytes(ac_counts) + bytes([0])
    out += b"\xff\xda" + struct.pack(">HB", 12, 3) + bytes([1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0])
    bits, count, data = 0, 0, bytearray()

    def put(value, length):
        nonlocal bits, count
        bits = (bits << length) | (value & ((1 << length) - 1))
        count += length
        while count >= 8:
            byte = (bits >> (count - 8)) & 0xFF
            data.append(byte)
            if byte == 0xFF:
                data.append(0)
            count -= 8
        bits &= (1 << count) - 1

    previous = 0
    for row in levels:
        for level in row:
            dc = 8 * (level - 128)
            diff = dc - previous
            previous = dc
            size = abs(diff).bit_length()
            put(size, 4)
            if size:
                put(diff if diff > 0 else diff + (1 << size) - 1, size)
            put(0, 2)
            for _ in range(2):  # Cb and Cr: 128, so DC 0 and a difference of 0
                put(0, 4)
                put(0, 2)
    if count:
        put((1 << (8 - count)) - 1, 8 - count)
    out += data + b"\xff\xd9"
    return bytes(out)


def numbered_frame(n):
    def level(bx):
        stripe = (bx * 8 + 4) * STRIPES // WIDTH
        if stripe == 0:
            return 255
        if stripe == STRIPES - 1:
            return 0
        return 255 if (n >> (BITS - stripe)) & 1 else 0

    row = [level(bx) for bx in range(WIDTH // 8)]
    return jpeg_of_blocks([row] * (HEIGHT // 8), WIDTH, HEIGHT)


def write_avi(path, frames, fps):
    jpegs = [numbered_frame(n) for n in range(frames)]
    fourcc = lambda text: text.encode()
    avih = struct.pack("<10I4I", 1000000 // fps, 0, 0, 0x10, frames, 0, 1, 0, WIDTH, HEIGHT, 0, 0, 0, 0)
    strh = fourcc("vids") + fourcc("MJPG") + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, fps, 0, frames, 0,
                                                          0xFFFFFFFF, 0, 0, 0, WIDTH, HEIGHT)
    strf = struct.pack("<IiiHH4sIiiII", 40, WIDTH, HEIGHT, 1, 24, b"MJPG", WIDTH * HEIGHT * 3, 0, 0, 0, 0)

    def chunk(kind, data):
        return fourcc(kind) + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")

    def listed(kind, data):
        return chunk("LIST", fourcc(kind) + data)

    hdrl = listed("hdrl", chunk("avih", avih) + listed("strl", chunk("strh", strh) + chunk("strf", strf)))
    movi, index, at = bytearray(), bytearray(), 4
    for jpeg in jpegs:
        index += fourcc("00dc") + struct.pack("<III", 0x10, at, len(jpeg))
        block = chunk("00dc", jpeg)
        movi += block
        at += len(block)
    body = fourcc("AVI ") + hdrl + listed("movi", bytes(movi)) + chunk("idx1", bytes(index))
    with open(path, "wb") as out:
        out.write(chunk("RIFF", body))


# ---- the screen ----

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int)]


class Screen:
    def __init__(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetPixel.restype = ctypes.c_ulong
        x11.XGetPixel.argtypes = [ctypes.POINTER(XImage), ctypes.c_int, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("desktop_media: no X display")
        self.root = x11.XDefaultRootWindow(self.display)

    def row(self, y, x=0, width=1280):
        """The colours (r, g, b) of one row of the screen (a 24-bit TrueColor screen)."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return []
        try:
            pixels = [self.x11.XGetPixel(image, i, 0) for i in range(width)]
        finally:
            self.x11.XDestroyImage(image)
        return [((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF) for p in pixels]

    def pixel(self, x, y):
        row = self.row(y, x, 1)
        return row[0] if row else None


def frame_on_row(row):
    """The frame number the row shows, or None (another window, black, a frame half drawn)."""
    width = len(row)

    def bit(i):
        r, g, b = row[(2 * i + 1) * width // (2 * STRIPES)]
        level = (r + g + b) // 3
        return True if level > 200 else False if level < 55 else None

    if bit(0) is not True or bit(STRIPES - 1) is not False:
        return None
    n = 0
    for i in range(1, BITS + 1):
        value = bit(i)
        if value is None:
            return None
        n = (n << 1) | value
    return n


# ---- the program's local connection: 4-byte little-endian length, then UTF-8 JSON ----

def set_wallpaper(port, path, seconds=60):
    answer = local_peer.request(port, {"type": "set_wallpaper", "value": path}, "running_wallpaper", seconds)
    if answer is None:
        print("desktop_media: no answer on port", port)
        return 1
    print("running_wallpaper:", answer.get("value"))
    return 0 if answer.get("value") == path else 1


# ---- what the test checks on the screen ----

ICON_VIEW = (32, 32)  # inside the fake shell's 64 x 64 white icon view, over the picture


def picture_shown(seconds=20):
    """The four quarters where the 1280 x 1024 monitor shows them, and the icon view on top."""
    screen = Screen()
    places = [(320, 256), (960, 256), (320, 768), (960, 768)]
    deadline = time.monotonic() + seconds
    while True:
        seen = [screen.pixel(x, y) for x, y in places]
        icons = screen.pixel(*ICON_VIEW)
        close = all(max(abs(a - b) for a, b in zip(colour, QUARTERS[i])) <= 24 for i, colour in enumerate(seen))
        if close and icons == (255, 255, 255):
            print("picture shown: %s; icon view %s" % (seen, icons))
            return 0
        if time.monotonic() > deadline:
            print("picture not shown: quarters %s (expected %s), icon view %s" % (seen, QUARTERS, icons))
            return 1
        time.sleep(0.2)


def eventually(check, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value is not None or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def pauses(y, frames, cover):
    """Playing, the number on the screen goes up: how fast is the yardstick. Covered, the program
    looks every 60 frames whether anyone can see its area, so some frames (and those of opening
    the window) may still come; playing on would bring far more. Uncovered, the window
    shows its last frame at once and the video plays on."""
    screen = Screen()
    frame = lambda: frame_on_row(screen.row(y))
    first = eventually(frame, 60)
    if first is None:
        print("no frame of the video on the screen; row %d shows %s" % (y, sorted(set(screen.row(y)))[:8]))
        return 1
    first_at = time.monotonic()
    time.sleep(2)
    before = eventually(frame, 2)
    before_at = time.monotonic()
    if before is None or before <= first:
        print("the video does not play: frame %s, then %s" % (first, before))
        return 1
    rate = (before - first) / (before_at - first_at)
    # Long enough to tell a pause from playing on, after a slow start of the covering window.
    cover_seconds = min(max(2.5 * (120 + rate * 4) / rate, 6.0), 40.0)
    covering = subprocess.Popen(cover + [str(int(cover_seconds * 1000))])
    grey = lambda: True if screen.pixel(640, y) == (128, 128, 128) else None
    if eventually(grey, 15) is None:
        covering.kill()
        print("the covering window did not show")
        return 1
    opened_at = time.monotonic()
    # A look every 60 frames; under Wine on a busy machine the frames between two looks come
    # unevenly, so two periods are allowed.
    allowed = 120 + rate * (opened_at - before_at + 0.5)
    print("playing at %.1f frames a second (frame %d); covered %.1f s later, for %.1f s"
          % (rate, before, opened_at - before_at, cover_seconds))
    try:
        covering.wait(timeout=cover_seconds + 30)
    except subprocess.TimeoutExpired:
        covering.kill()
        print("the covering window did not go")
        return 1
    closed_at = time.monotonic()
    uncovered = eventually(frame, 2)
    uncovered_at = time.monotonic()
    if uncovered is None:
        print("no frame once uncovered; row %d shows %s" % (y, sorted(set(screen.row(y)))[:8]))
        return 1
    playing = rate * (uncovered_at - before_at)
    if playing <= 2 * allowed:
        print("covered too briefly to tell (%.0f frames)" % playing)
        return 1
    if before + playing >= frames:
        print("playing on, the video would have looped meanwhile: make it longer")
        return 1
    if uncovered - before > allowed + rate * (uncovered_at - closed_at):
        print("frames %d to %d were drawn behind the window in %.1f s; playing on would have reached about %.0f"
              % (before, uncovered, uncovered_at - before_at, before + playing))
        return 1
    print("paused while covered: frame %d before, %d after %.1f s (playing on: about %.0f)"
          % (before, uncovered, uncovered_at - before_at, before + playing))
    later = eventually(lambda: (lambda n: n if n is not None and n > uncovered else None)(frame()), 10)
    if later is None:
        print("the video stays paused once uncovered (frame %d)" % uncovered)
        return 1
    print("plays again once uncovered: frame %d" % later)
    return 0


def main(args):
    if args[:1] == ["picture"] and len(args) == 2:
        write_png(args[1])
    elif args[:1] == ["video"] and len(args) == 4:
        write_avi(args[1], int(args[2]), int(args[3]))
    elif args[:1] == ["pixels"] and len(args) >= 2:
        screen = Screen()
        for place in args[1:]:
            x, y = (int(v) for v in place.split(","))
            print("%02x%02x%02x" % screen.pixel(x, y))
    elif args[:1] == ["frame"] and len(args) == 2:
        n = frame_on_row(Screen().row(int(args[1])))
        print("none" if n is None else n)
    elif args[:1] == ["picture-shown"] and len(args) <= 2:
        return picture_shown(float(args[1]) if len(args) == 2 else 20)
    elif args[:1] == ["pauses"] and len(args) >= 4:
        return pauses(int(args[1]), int(args[2]), args[3:])
    elif args[:1] == ["set"] and len(args) == 3:
        return set_wallpaper(int(args[1]), args[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
