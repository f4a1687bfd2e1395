#!/usr/bin/python3
"""The host's side of a whole session on a headless GNOME Wayland desktop. Runs inside
scripts/wayland-session: shows the known picture (the tests' own Wayland client, full screen),
starts quelto-remote on it and drives it through the accessibility tree.

    wayland_host.py BIN SOURCE

Speaks the accessibility agent's JSON lines on standard input and output (every op of
atspi_agent.py is passed on) and adds:
  {"op": "answer", "how": [...]}  -> starts answering the portal's next dialog (portal_dialog.py)
  {"op": "answered"}              -> waits for that answer: {"ok": pressed}
  {"op": "clipboard"}             -> the desktop's clipboard text, as another program reads it
  {"op": "events"}                -> what the picture client reported since it started
  {"op": "streamed"}              -> whether the desktop still streams the monitor to anyone
"""
import json
import os
import subprocess
import sys
import threading

BIN, SOURCE = sys.argv[1], sys.argv[2]
HERE = os.path.join(SOURCE, "tests", "system")


class Picture:
    """The full-screen client; its reports are gathered as they come."""

    def __init__(self):
        self.process = subprocess.Popen([os.path.join(BIN, "wayland_probe")], stdin=subprocess.PIPE,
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


class Keyboard:
    """The machine's own keyboard. A headless desktop has none, and without one no window has the
    keyboard focus, which the desktop asks of a program that sets the clipboard. A virtual one,
    from the compositor itself, with no key pressed after it appeared."""

    def __init__(self):
        from gi.repository import Gio, GLib
        self.glib = GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.session = self._call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                                  "CreateSession", None, "(o)").unpack()[0]
        self._call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", "Start")
        for pressed in (True, False):
            self._call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                       GLib.Variant("(ub)", (0xFFE1, pressed)))

    def _call(self, path, interface, method, arguments=None, signature=None):
        return self.bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, arguments,
                                  self.glib.VariantType(signature) if signature else None, 0, 10000, None)


def read_clipboard():
    out = subprocess.run([os.path.join(BIN, "wayland_probe"), "--clipboard"], capture_output=True, text=True,
                         timeout=30).stdout.split()
    return bytes.fromhex(out[1]).decode("utf-16-be") if len(out) == 2 and out[0] == "clipboard" else None


def main():
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QUELTO_STUN_URL="", QUELTO_RELAY_URL="")
    # The accessibility bus comes up on demand: up before the program asks for it.
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.a11y.Bus.GetAddress"], capture_output=True, timeout=30)
    keyboard = Keyboard()  # noqa: F841 (lives as long as the machine)
    picture = Picture()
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
    dialog = None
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
            elif op == "events":
                reply = {"ok": True, "events": list(picture.lines)}
            elif op == "streamed":
                nodes = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True, timeout=10).stdout
                reply = {"ok": True, "streamed": 'node.name = "mutter"' in nodes}
            elif op == "alive":
                reply = {"ok": app.poll() is None}
            else:
                agent.stdin.write(line if line.endswith("\n") else line + "\n")
                agent.stdin.flush()
                reply = json.loads(agent.stdout.readline())
            print(json.dumps(reply, ensure_ascii=False), flush=True)
    finally:
        for process in (dialog, agent, app, picture.process):
            if process and process.poll() is None:
                process.kill()
                process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
