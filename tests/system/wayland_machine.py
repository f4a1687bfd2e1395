#!/usr/bin/python3
"""One machine of a whole session on a headless Wayland desktop, GNOME or KDE Plasma. Runs inside
scripts/wayland-session, starts quelto-remote there and drives it through the accessibility tree
and the desktop's own virtual keyboard and pointer (mutter's remote-desktop interface, KWin's fake
input). As the host it first shows the known picture
(the tests' own Wayland client, full screen); as the guest the same client is another program's
ordinary window, behind quelto-remote.

    wayland_machine.py BIN SOURCE host|guest

Speaks the accessibility agent's JSON lines on standard input and output (every op of
atspi_agent.py is passed on) and adds:
  {"op": "answer", "how": [...]}  -> starts answering the portal's next dialog (portal_dialog.py)
  {"op": "answered"}              -> waits for that answer: {"ok": pressed}
  {"op": "clipboard"}             -> the desktop's clipboard text, as another program reads it
  {"op": "offer", "text": T}      -> T becomes the desktop's clipboard, set by another program
  {"op": "events"}                -> what the picture client reported since it started
  {"op": "streamed"}              -> whether the desktop still streams the monitor to anyone
  {"op": "keys", "keys": [[K, B], ...]} -> keysym K goes down (B true) or up, in order
  {"op": "move", "x": X, "y": Y}  -> the pointer moves to (X, Y) on the screen (guest)
  {"op": "click", "x": X, "y": Y} -> the pointer moves there and the left button clicks (guest)
  {"op": "log"}                   -> the end of what quelto-remote printed
"""
import hashlib
import json
import os
import subprocess
import sys
import threading
import time

BIN, SOURCE, ROLE = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.join(SOURCE, "tests", "system")


class Picture:
    """The picture client (full screen, or an ordinary window); its reports are gathered as they come."""

    def __init__(self, window):
        self.process = subprocess.Popen([os.path.join(BIN, "wayland_probe")] + (["--window"] if window else []), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("ready"):
                self.ready.set()
            else:
                self.lines.append(line.strip())


class Devices:
    """The machine's own keyboard and pointer. A headless desktop has none, and without a keyboard
    no window has the keyboard focus, which the desktop asks of a program that sets the clipboard.
    Virtual ones, from the compositor itself, as its input reaches the windows like a person's
    (its own shortcuts included); no key is pressed after they appeared. The pointer moves on the
    monitor, which takes a screencast of it linked to the session (asked only with `pointer`: the
    host's tests watch for any screencast)."""

    SESSION = "org.gnome.Mutter.RemoteDesktop.Session"

    def __init__(self, pointer):
        from gi.repository import Gio, GLib
        self.glib = GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.session = self._call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                  "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)").unpack()[0]
        self.stream = None
        if pointer:
            session_id = self._call("org.gnome.Mutter.RemoteDesktop", self.session, "org.freedesktop.DBus.Properties",
                                    "Get", GLib.Variant("(ss)", (self.SESSION, "SessionId")), "(v)").unpack()[0]
            cast = self._call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                              "org.gnome.Mutter.ScreenCast", "CreateSession",
                              GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)),
                              "(o)").unpack()[0]
            self.stream = self._call("org.gnome.Mutter.ScreenCast", cast, "org.gnome.Mutter.ScreenCast.Session",
                                     "RecordMonitor", GLib.Variant("(sa{sv})", ("", {})), "(o)").unpack()[0]
        self._session("Start")
        self.keys([(0xFFE1, True), (0xFFE1, False)])

    def _call(self, name, path, interface, method, arguments=None, signature=None):
        return self.bus.call_sync(name, path, interface, method, arguments,
                                  self.glib.VariantType(signature) if signature else None, 0, 10000, None)

    def _session(self, method, arguments=None):
        return self._call("org.gnome.Mutter.RemoteDesktop", self.session, self.SESSION, method, arguments)

    def keys(self, keys):
        for keysym, pressed in keys:
            self._session("NotifyKeyboardKeysym", self.glib.Variant("(ub)", (keysym, pressed)))

    def move(self, x, y):
        self._session("NotifyPointerMotionAbsolute", self.glib.Variant("(sdd)", (self.stream, x, y)))

    def click(self, x, y):
        # As a hand does, the pointer comes to rest before it clicks: the compositor gives the
        # pointer to the window under it only at its next frame, and a press before that goes
        # nowhere.
        self.move(x, y)
        time.sleep(0.25)
        for pressed in (True, False):
            self._session("NotifyPointerButton", self.glib.Variant("(ib)", (0x110, pressed)))  # BTN_LEFT


class KwinDevices:
    """KWin's fake input, which the session grants the tests' own tool: keys by their Linux input
    codes, the pointer on the desktop's own coordinates."""

    # The keysyms the tests press, as the keys of a US keyboard that carry them.
    CODES = {0xFFE1: 42, 0xFFE9: 56, 0xFFEB: 125, 0xFF09: 15, 0xFF0D: 28, 0x20: 57}
    CODES.update({ord(c): code for c, code in zip("qwertyuiop", range(16, 26))})
    CODES.update({ord(c): code for c, code in zip("asdfghjkl", range(30, 39))})
    CODES.update({ord(c): code for c, code in zip("zxcvbnm", range(44, 51))})

    def __init__(self):
        self.tool = os.path.join(BIN, "kwin_fake_input")
        self.keys([(0xFFE1, True), (0xFFE1, False)])

    def _run(self, *arguments):
        subprocess.run([self.tool] + [str(a) for a in arguments], check=True, timeout=10)

    def keys(self, keys):
        self._run("keys", *["%d%s" % (self.CODES[keysym], "+" if pressed else "-") for keysym, pressed in keys])

    def move(self, x, y):
        self._run("move", int(x), int(y))

    def click(self, x, y):
        self.move(x, y)
        time.sleep(0.25)  # as a hand does, and as on GNOME
        self._run("click", int(x), int(y))


def read_clipboard():
    out = subprocess.run([os.path.join(BIN, "wayland_probe"), "--clipboard"], capture_output=True, text=True,
                         timeout=30).stdout.split()
    return bytes.fromhex(out[1]).decode("utf-16-be") if len(out) == 2 and out[0] == "clipboard" else None


class Offer:
    """Another program's text on the desktop's clipboard, served as long as the offer lives."""

    def __init__(self, text):
        self.process = subprocess.Popen([os.path.join(BIN, "wayland_probe"), "--offer", text], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.offered = self.process.stdout.readline().startswith("offered")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def main():
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QUELTO_STUN_URL="", QUELTO_RELAY_URL="")
    # The accessibility bus comes up on demand: up before the program asks for it.
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.a11y.Bus.GetAddress"], capture_output=True, timeout=30)
    kde = os.environ.get("XDG_CURRENT_DESKTOP") == "KDE"
    devices = KwinDevices() if kde else Devices(pointer=ROLE == "guest")
    picture = Picture(window=ROLE == "guest")
    if not picture.ready.wait(15):
        print(json.dumps({"ok": False, "error": "the picture client did not show"}), flush=True)
        return 1
    with open(os.path.join(os.environ["HOME"], "app.log"), "wb") as log:
        app = subprocess.Popen([os.path.join(BIN, "quelto-remote")], env=env, stdout=log, stderr=subprocess.STDOUT)
    agent = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "atspi_agent.py"), str(app.pid)], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             encoding="utf-8")
    hello = agent.stdout.readline()
    print(hello.strip() or json.dumps({"ok": False}), flush=True)
    dialog = offer = None
    try:
        for line in sys.stdin:
            command = json.loads(line)
            op = command["op"]
            if op == "answer":
                dialog = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "portal_dialog.py")] + command["how"],
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                reply = {"ok": True}
            elif op == "answered":
                out = dialog.communicate(timeout=60)[0] if dialog else ""
                reply = {"ok": "answered" in out, "said": out.strip()}
            elif op == "clipboard":
                text = read_clipboard()
                reply = {"ok": text is not None, "text": text}
            elif op == "offer":
                if offer:
                    offer.close()
                offer = Offer(command["text"])
                reply = {"ok": offer.offered}
            elif op == "events":
                reply = {"ok": True, "events": list(picture.lines)}
            elif op == "keys":
                devices.keys(command["keys"])
                reply = {"ok": True}
            elif op == "move":
                devices.move(command["x"], command["y"])
                reply = {"ok": True}
            elif op == "click":
                devices.click(command["x"], command["y"])
                reply = {"ok": True}
            elif op == "streamed":
                nodes = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True, timeout=10).stdout
                reply = {"ok": True, "streamed": 'node.name = "mutter"' in nodes}
            elif op == "log":
                with open(os.path.join(os.environ["HOME"], "app.log"), "rb") as log:
                    reply = {"ok": True, "log": log.read()[-4000:].decode("utf-8", "replace")}
            elif op == "received":
                # The files received from the other side: name and SHA-256.
                folder = os.path.join(os.environ["HOME"], "Downloads", "Quelto远控")
                names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
                files = {}
                for name in names:
                    with open(os.path.join(folder, name), "rb") as received:
                        files[name] = hashlib.sha256(received.read()).hexdigest()
                reply = {"ok": True, "files": files}
            elif op == "alive":
                reply = {"ok": app.poll() is None}
            else:
                agent.stdin.write(line if line.endswith("\n") else line + "\n")
                agent.stdin.flush()
                reply = json.loads(agent.stdout.readline())
            print(json.dumps(reply, ensure_ascii=False), flush=True)
    finally:
        if offer:
            offer.close()
        for process in (dialog, agent, app, picture.process):
            if process and process.poll() is None:
                process.kill()
                process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
