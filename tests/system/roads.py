"""The lab for whole sessions between two machines: network namespaces, a pairing service and
coturn in a third, a known picture and a recording client on the host's display."""
import json
import os
import subprocess
import tempfile
import time

from lab import BIN, HERE, Machine

NETLAB = os.path.join(HERE, "..", "..", "scripts", "netlab")
SCREEN = (1440, 900)
GRID = (8, 5)
# The recording client covers the host screen's left strip; the application window stays clear of it.
RECORDER = (0, 0, 180, 900)
SERVICE = "https://10.77.0.3:8443"


def grid_colour(column, row):
    """The known picture's colour of one cell: distinct, saturated, far from each other."""
    hue = (column * GRID[1] + row) * 360 // (GRID[0] * GRID[1])
    import colorsys
    r, g, b = colorsys.hsv_to_rgb(hue / 360, 0.85, 0.55 + 0.4 * ((column + row) % 2))
    return int(r * 255), int(g * 255), int(b * 255)


def make_certificate(folder):
    """A certificate for 10.77.0.3 and a trust folder that holds only it."""
    cert, key = os.path.join(folder, "lab.crt"), os.path.join(folder, "lab.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=10.77.0.3",
                    "-addext", "subjectAltName=IP:10.77.0.3"], check=True, capture_output=True)
    trust = os.path.join(folder, "trust")
    os.makedirs(trust)
    subprocess.run(["cp", cert, os.path.join(trust, "lab.pem")], check=True)
    subprocess.run(["openssl", "rehash", trust], check=True, capture_output=True)
    return cert, key, trust


class Lab:
    def __init__(self, name, block=None):
        self.name = name
        self.folder = tempfile.mkdtemp(prefix="quelto-lab-")
        self.cert, self.key, self.trust = make_certificate(self.folder)
        options = ["--turn", self.cert, self.key]
        if block:
            options.append("--block-" + block if block in ("tcp", "udp") else "--block")
        subprocess.run([NETLAB, "up", name] + options, check=True)
        self.service = None

    def start_service(self):
        self.service = subprocess.Popen(
            ["ip", "netns", "exec", self.name + "-t", os.path.join(BIN, "quelto-pairing"), "--listen", "10.77.0.3",
             "--port", "8443", "--tls-cert", self.cert, "--tls-key", self.key],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.service.stdout.readline()
        if not line.startswith("listening"):
            raise RuntimeError("quelto-pairing did not start")

    def machine(self, role, env=None):
        machine = Machine(role, *SCREEN, netns="%s-%s" % (self.name, "a" if role == "host" else "b"),
                          env=env, trust=self.trust)
        return machine

    def link_down(self, side):
        subprocess.run(["ip", "-n", "%s-%s" % (self.name, side), "link", "set", "eth0", "down"], check=True)

    def close(self):
        if self.service:
            self.service.kill()
            self.service.wait()
            self.service.stdout.close()
        subprocess.run([NETLAB, "down", self.name], check=False)
        subprocess.run(["rm", "-rf", self.folder], check=False)


class HostScreen:
    """The known picture behind the host's window and the recording client in front of it."""

    def __init__(self, machine):
        self.machine = machine
        cw, ch = SCREEN[0] // GRID[0], SCREEN[1] // GRID[1]
        cells = []
        for column in range(GRID[0]):
            for row in range(GRID[1]):
                r, g, b = grid_colour(column, row)
                cells.append([column * cw, row * ch, cw, ch, (r << 16) | (g << 8) | b, column * GRID[1] + row])
        self.log = os.path.join(machine.root, "recorded.jsonl")
        self.recorder = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "recorder.py"), self.log,
                                          *map(str, RECORDER), json.dumps({"cells": cells})], env=machine.env)
        machine.processes.append(self.recorder)
        end = time.time() + 10
        while time.time() < end and not (os.path.exists(self.log) and os.path.getsize(self.log)):
            time.sleep(0.05)

    def events(self):
        with open(self.log, encoding="utf-8") as log:
            return [json.loads(line) for line in log if "ready" not in line]


OTHER_WINDOW = """
import sys
from Xlib import X, display
screen = display.Display()
x, y, width, height = map(int, sys.argv[2:6])
window = screen.screen().root.create_window(x, y, width, height, 0, screen.screen().root_depth,
                                            background_pixel=0x707070, event_mask=X.ExposureMask)
window.set_wm_name(sys.argv[1])
window.map()
screen.sync()
while True:
    screen.next_event()
"""


def other_window(machine, name, x, y, width, height):
    """Another program's ordinary window (a chat, a browser), managed by the window manager;
    returns its id once it is on screen."""
    process = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_WINDOW, name, str(x), str(y), str(width), str(height)],
                               env=machine.env)
    machine.processes.append(process)
    return machine.wait_window(name)


def shown_size(texts, label="机主的屏幕"):
    """The picture size that a text "LABEL · W × H" of the guest names, or None."""
    for text in texts:
        if text.startswith(label + " · ") and " × " in text:
            try:
                width, height = text[len(label) + 3:].split(" × ")
                return int(width), int(height)
            except ValueError:
                continue
    return None


def screen_shaped(size):
    """Whether a picture of `size` shows the host's whole screen: its shape, never larger."""
    return (size is not None and size[0] <= SCREEN[0] and size[1] <= SCREEN[1]
            and abs(size[0] / size[1] - SCREEN[0] / SCREEN[1]) < 0.01)


def view_box(guest):
    """The remote image's rectangle on the guest's screen: the view's extents less its inset,
    fitted to the host's aspect ratio."""
    # Named after the picture's size, which a streaming host makes for the view.
    reply = guest.ask("extents", name="机主的屏幕 · ", prefix=True)
    if not reply["ok"]:
        return None
    x, y, w, h = reply["box"]
    inset = 8
    aw, ah = w - 2 * inset, h - 2 * inset
    scale = min(aw / SCREEN[0], ah / SCREEN[1])
    bw, bh = SCREEN[0] * scale, SCREEN[1] * scale
    return x + inset + (aw - bw) / 2, y + inset + (ah - bh) / 2, bw, bh


def colour_at(path, x, y):
    """The average colour of a screenshot's 3 × 3 pixels around (x, y)."""
    out = subprocess.run(["convert", path, "-crop", "3x3+%d+%d" % (x - 1, y - 1), "-scale", "1x1!",
                          "-format", "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.split(","))


def compare_picture(guest, box, path):
    """Compares the guest's screenshot with the known picture, cell by cell where the host's own
    window does not cover it. Returns the cells that differ."""
    guest.screenshot(path)
    bx, by, bw, bh = box
    cw, ch = SCREEN[0] / GRID[0], SCREEN[1] / GRID[1]
    wrong = []
    checked = 0
    for column in range(GRID[0]):
        for row in range(GRID[1]):
            # The sample point: near a cell corner away from the numeral.
            hx, hy = column * cw + cw * 0.8, row * ch + ch * 0.85
            covered = 180 < hx < 1260 and 40 < hy < 860 or hx < 180
            if covered:
                continue
            seen = colour_at(path, bx + hx / SCREEN[0] * bw, by + hy / SCREEN[1] * bh)
            expected = grid_colour(column, row)
            checked += 1
            if max(abs(a - b) for a, b in zip(seen, expected)) > 40:
                wrong.append(((column, row), seen, expected))
    return checked, wrong
